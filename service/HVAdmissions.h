#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace HV {

// Places held against a bound in all and a bound per key (a peer's address,
// say). A place is held for as long as its ticket lives; the last copy of a
// ticket gives it back.
//
// Owned by std::shared_ptr (made by create()); tickets keep it alive. Used on
// one thread, the one that destroys the tickets. It logs nothing, traces
// included: it runs for every connection a peer opens, refused ones too.
class Admissions : public std::enable_shared_from_this<Admissions> {
public:
    class Place;
    using Ticket = std::shared_ptr<const Place>;
    // Runs when a place is taken over for another key (takeFairly).
    using TakenOver = std::function<void()>;

    static std::shared_ptr<Admissions> create(std::size_t limit, std::size_t perKeyLimit);

    Admissions(const Admissions&) = delete;
    Admissions& operator=(const Admissions&) = delete;

    // A place for key, or null when either bound is reached.
    Ticket take(const std::string& key = std::string());
    // The same, save that when only the bound in all is reached and another
    // key holds more places than key, one of that key's places is taken over
    // for key: it counts no more from now on, and its onTakenOver runs before
    // this returns. So a few keys can never hold all places against another
    // one. The place taken over is one that has not progressed (progress())
    // while any such place of a key holding more exists; of those, the oldest
    // place of the key that holds the most (the one whose oldest is oldest,
    // of several).
    Ticket takeFairly(const std::string& key, TakenOver onTakenOver);
    // Marks ticket's place as progressing (its holder has shown it is more
    // than a stalled peer): takeFairly() passes it over for any place that
    // has not. Nothing for a null ticket or a place no more held.
    static void progress(const Ticket& ticket);

    std::size_t limit() const { return m_limit; }
    std::size_t perKeyLimit() const { return m_perKeyLimit; }
    std::size_t count() const { return m_count; }
    std::size_t count(const std::string& key) const;

private:
    using Order = std::list<Place*>;

    Admissions(std::size_t limit, std::size_t perKeyLimit);
    Ticket grant(const std::string& key, TakenOver onTakenOver);
    // The place to be taken over for key, or none.
    Place* placeToTakeOver(const std::string& key) const;
    void release(Place& place);

    std::size_t m_limit;
    std::size_t m_perKeyLimit;
    std::size_t m_count = 0;
    // The places held under each key, oldest first.
    std::map<std::string, Order> m_places;
    std::uint64_t m_taken = 0;
};

class Admissions::Place {
public:
    Place(std::shared_ptr<Admissions> owner, std::string key, std::uint64_t serial, TakenOver onTakenOver);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    friend class Admissions;

    std::shared_ptr<Admissions> m_owner;
    std::string m_key;
    std::uint64_t m_serial;
    TakenOver m_onTakenOver;
    Order::iterator m_position;
    bool m_isHeld = true;
    // Set by progress(), through the holder's const ticket.
    mutable bool m_isProgressing = false;
};

} // namespace HV
