#pragma once

#include "HVSimpleLogger.h"
#include "HVStatus.h"

#include <boost/optional.hpp>

#include <ostream>

namespace HV {

// A status and, when there is one, a value.
template <typename T>
class Result {
public:
    Result() { HV_TRACE_ENTRY(m_status); }
    Result(const T& element) : m_element(element) { HV_TRACE_ENTRY(m_status); }
    Result(const Status& status) : m_status(status) { HV_TRACE_ENTRY(m_status); }

    // Keeps the status.
    Result& operator=(const T& element)
    {
        HV_TRACE_ENTRY(m_status);
        m_element = element;
        return *this;
    }

    // Drops the value.
    Result& operator=(const Status& status)
    {
        HV_TRACE_ENTRY(m_status, status);
        m_status = status;
        m_element = boost::none;
        return *this;
    }

    const Status& status() const
    {
        HV_TRACE_ENTRY(m_status);
        return m_status;
    }

    // Throws boost::bad_optional_access when no value is held.
    const T& get() const
    {
        HV_TRACE_ENTRY(!!m_element);
        return m_element.value();
    }

    bool hasElement() const { return !!m_element; }

    // The same status; on success the value converted to U.
    template <typename U>
    operator Result<U>() const
    {
        HV_TRACE_ENTRY(m_status);
        Result<U> converted;
        converted = m_status;
        if (m_status.isSuccess() && m_element)
            converted = static_cast<U>(*m_element);
        return converted;
    }

    // status=code=0, details="", element=...
    friend std::ostream& operator<<(std::ostream& out, const Result& result)
    {
        out << "status=" << result.m_status;
        if (result.m_element)
            out << ", element=" << *result.m_element;
        return out;
    }

private:
    Status m_status;
    boost::optional<T> m_element;
};

} // namespace HV
