#include "HVAdmissions.h"

#include <utility>

namespace HV {

std::shared_ptr<Admissions> Admissions::create(std::size_t limit, std::size_t perKeyLimit)
{
    return std::shared_ptr<Admissions>(new Admissions(limit, perKeyLimit));
}

Admissions::Admissions(std::size_t limit, std::size_t perKeyLimit)
    : m_limit(limit)
    , m_perKeyLimit(perKeyLimit)
{
}

Admissions::Ticket Admissions::take(const std::string& key)
{
    if (m_count >= m_limit || count(key) >= m_perKeyLimit)
        return nullptr;
    return grant(key, nullptr);
}

Admissions::Ticket Admissions::takeFairly(const std::string& key, TakenOver onTakenOver)
{
    if (count(key) >= m_perKeyLimit)
        return nullptr;
    if (m_count >= m_limit) {
        const std::string* fullest = fullestBeside(key);
        if (!fullest)
            return nullptr;
        Place& oldest = *m_places.at(*fullest).front();
        const TakenOver taken = std::move(oldest.m_onTakenOver);
        release(oldest);
        if (taken)
            taken();
        if (m_count >= m_limit)
            return nullptr;
    }
    return grant(key, std::move(onTakenOver));
}

Admissions::Ticket Admissions::grant(const std::string& key, TakenOver onTakenOver)
{
    auto place = std::make_shared<Place>(shared_from_this(), key, ++m_taken, std::move(onTakenOver));
    Order& order = m_places[key];
    place->m_position = order.insert(order.end(), place.get());
    ++m_count;
    return place;
}

const std::string* Admissions::fullestBeside(const std::string& key) const
{
    const std::size_t own = count(key);
    const std::string* fullest = nullptr;
    std::size_t most = own;
    std::uint64_t oldest = 0;
    for (const auto& [other, order] : m_places) {
        const std::uint64_t serial = order.front()->m_serial;
        if (order.size() > most || (fullest && order.size() == most && serial < oldest)) {
            fullest = &other;
            most = order.size();
            oldest = serial;
        }
    }
    return fullest;
}

std::size_t Admissions::count(const std::string& key) const
{
    const auto entry = m_places.find(key);
    return entry == m_places.end() ? 0 : entry->second.size();
}

void Admissions::release(Place& place)
{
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
