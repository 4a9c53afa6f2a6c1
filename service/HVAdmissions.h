#pragma once

#include <cstddef>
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

    static std::shared_ptr<Admissions> create(std::size_t limit, std::size_t perKeyLimit);

    Admissions(const Admissions&) = delete;
    Admissions& operator=(const Admissions&) = delete;

    // A place for key, or null when either bound is reached.
    Ticket take(const std::string& key = std::string());

    std::size_t limit() const { return m_limit; }
    std::size_t perKeyLimit() const { return m_perKeyLimit; }
    std::size_t count() const { return m_count; }
    std::size_t count(const std::string& key) const;

private:
    Admissions(std::size_t limit, std::size_t perKeyLimit);
    void release(const std::string& key);

    std::size_t m_limit;
    std::size_t m_perKeyLimit;
    std::size_t m_count = 0;
    std::map<std::string, std::size_t> m_perKey;
};

class Admissions::Place {
public:
    Place(std::shared_ptr<Admissions> owner, std::string key);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    std::shared_ptr<Admissions> m_owner;
    std::string m_key;
};

} // namespace HV
