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
    ++m_count;
    ++m_perKey[key];
    return std::make_shared<const Place>(shared_from_this(), key);
}

std::size_t Admissions::count(const std::string& key) const
{
    const auto entry = m_perKey.find(key);
    return entry == m_perKey.end() ? 0 : entry->second;
}

void Admissions::release(const std::string& key)
{
    --m_count;
    const auto entry = m_perKey.find(key);
    if (entry != m_perKey.end() && --entry->second == 0)
        m_perKey.erase(entry);
}

Admissions::Place::Place(std::shared_ptr<Admissions> owner, std::string key)
    : m_owner(std::move(owner))
    , m_key(std::move(key))
{
}

Admissions::Place::~Place()
{
    m_owner->release(m_key);
}

} // namespace HV
