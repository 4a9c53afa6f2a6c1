/*
 * Grants places against a total bound and a per-key bound, and takes each back when the last copy
 * of its ticket dies. grant() files every Place under its key, oldest first, and counts it;
 * release(), run by the Place's destructor or by a takeover, undoes both once. take() refuses at
 * either bound; takeFairly() at the total bound first frees a place of a key holding more, picked
 * by placeToTakeOver(), and runs that place's callback.
 */
#include "HVAdmissions.h"

#include <utility>

namespace HV {

std::shared_ptr<Admissions> Admissions::create(std::size_t limit, std::size_t perKeyLimit)
{
    // The constructor is private, so make_shared cannot reach it; shared_from_this() in grant()
    // needs the object to be shared.
    return std::shared_ptr<Admissions>(new Admissions(limit, perKeyLimit));
}

Admissions::Admissions(std::size_t limit, std::size_t perKeyLimit)
    : m_limit(limit)
    , m_perKeyLimit(perKeyLimit)
{
}

Admissions::Ticket Admissions::take(const std::string& key)
{
    // Example with limit 64 and per-key 8: a key holding 8 is refused even when only 10 places are
    // held in all.
    if (m_count >= m_limit || count(key) >= m_perKeyLimit)
        return nullptr;
    return grant(key, nullptr);
}

Admissions::Ticket Admissions::takeFairly(const std::string& key, TakenOver onTakenOver)
{
    if (count(key) >= m_perKeyLimit)
        return nullptr;
    if (m_count >= m_limit) {
        Place* const place = placeToTakeOver(key);
        if (!place)
            return nullptr;
        // The callback is moved out and run only after the release, so the counts already show the
        // place as freed when it runs.
        const TakenOver taken = std::move(place->m_onTakenOver);
        release(*place);
        if (taken)
            taken();
        // The callback may take places itself; if it filled the freed one, the request is refused.
        if (m_count >= m_limit)
            return nullptr;
    }
    return grant(key, std::move(onTakenOver));
}

Admissions::Ticket Admissions::grant(const std::string& key, TakenOver onTakenOver)
{
    // Serials rise from 1 and serve as age: placeToTakeOver() prefers the smallest.
    auto place = std::make_shared<Place>(shared_from_this(), key, ++m_taken, std::move(onTakenOver));
    Order& order = m_places[key];
    place->m_position = order.insert(order.end(), place.get());
    ++m_count;
    return place;
}

void Admissions::progress(const Ticket& ticket)
{
    if (ticket)
        ticket->m_isProgressing = true;
}

Admissions::Place* Admissions::placeToTakeOver(const std::string& key) const
{
    // The best place of each kind: of the key holding the most, its oldest.
    struct Best {
        Place* place = nullptr;
        std::size_t held = 0;

        void consider(Place* candidate, std::size_t candidateHeld)
        {
            if (!place || candidateHeld > held || (candidateHeld == held && candidate->m_serial < place->m_serial)) {
                place = candidate;
                held = candidateHeld;
            }
        }
    };
    // Keys holding no more than own are skipped, own key included. Example: own 1, key A holds 4
    // with its oldest unprogressed serial 5, key B holds 4 with serial 3: the counts are equal, so
    // B's place 3 is taken.
    const std::size_t own = count(key);
    Best stalled;
    Best any;
    for (const auto& entry : m_places) {
        const Order& order = entry.second;
        if (order.size() <= own)
            continue;
        any.consider(order.front(), order.size());
        for (Place* place : order) {
            if (!place->m_isProgressing) {
                stalled.consider(place, order.size());
                break;
            }
        }
    }
    return stalled.place ? stalled.place : any.place;
}

std::size_t Admissions::count(const std::string& key) const
{
    const auto entry = m_places.find(key);
    return entry == m_places.end() ? 0 : entry->second.size();
}

void Admissions::release(Place& place)
{
    // m_isHeld makes a second release, the destructor's after a takeover, do nothing.
    if (!place.m_isHeld)
        return;
    place.m_isHeld = false;
    --m_count;
    const auto entry = m_places.find(place.m_key);
    entry->second.erase(place.m_position);
    if (entry->second.empty())
        m_places.erase(entry);
}

Admissions::Place::Place(std::shared_ptr<Admissions> owner, std::string key, std::uint64_t serial,
                         TakenOver onTakenOver)
    : m_owner(std::move(owner))
    , m_key(std::move(key))
    , m_serial(serial)
    , m_onTakenOver(std::move(onTakenOver))
{
}

Admissions::Place::~Place()
{
    m_owner->release(*this);
}

} // namespace HV
