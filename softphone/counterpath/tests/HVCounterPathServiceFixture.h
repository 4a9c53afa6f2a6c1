/*
 * Test doubles for the CounterPath engine service and its "CP" log output. RecordingService
 * overrides three SDK callbacks so that each one first notes what arrived: the account status, the
 * conversation handle, or a count of media change requests. It then passes the event on to the
 * base class unchanged. CpLogCapture attaches an appender to the "CP" logger for the lifetime of
 * the object, and that appender copies the level and message of every event into the capture. Each
 * recorded list has its own mutex, and the getters return copies so that tests can read while SDK
 * threads keep writing.
 */
#pragma once

// Test helper: the service with every SDK event it handled written down, and
// the records of the "CP" logger that the SDK's lines go to.

#include "HVCounterPathEngineService.h"

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

namespace HV {
namespace Test {

class RecordingService : public CounterPathEngineService {
public:
    using CounterPathEngineService::CounterPathEngineService;

    std::vector<int> statuses() const
    {
        // The copy is taken under the lock, so the test gets a snapshot that callbacks appending
        // at the same time cannot change.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    std::vector<unsigned> conversations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_conversations;
    }
    int mediaChanges() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mediaChanges;
    }

    int onAccountStatusChanged(CPCAPI2::SipAccount::SipAccountHandle account,
                               const CPCAPI2::SipAccount::SipAccountStatusChangedEvent& event) override
    {
        {
            // The inner scope releases m_mutex before the base handler runs, so the base class
            // never runs while this lock is held.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_statuses.push_back(event.accountStatus);
        }
        return CounterPathEngineService::onAccountStatusChanged(account, event);
    }
    int onNewConversation(CPCAPI2::SipConversation::SipConversationHandle conversation,
                          const CPCAPI2::SipConversation::NewConversationEvent& event) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_conversations.push_back(conversation);
        }
        return CounterPathEngineService::onNewConversation(conversation, event);
    }
    int onConversationMediaChangeRequest(
        CPCAPI2::SipConversation::SipConversationHandle conversation,
        const CPCAPI2::SipConversation::ConversationMediaChangeRequestEvent& event) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_mediaChanges;
        }
        return CounterPathEngineService::onConversationMediaChangeRequest(conversation, event);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_statuses;
    std::vector<unsigned> m_conversations;
    int m_mediaChanges = 0;
};

// Keeps the records of the "CP" logger, at every level.
class CpLogCapture {
public:
    struct Record {
        log4cplus::LogLevel level;
        std::string message;
    };

    // The appender keeps a reference to this object, which is why copying is deleted below: a
    // copy's records would never be filled.
    CpLogCapture() : m_appender(new Appender(*this))
    {
        log4cplus::Logger cp = log4cplus::Logger::getInstance("CP");
        // TRACE lets events of every level reach the appender; the destructor removes the appender
        // but leaves this level in place.
        cp.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        cp.addAppender(m_appender);
    }
    // The appender must leave the logger before this object dies, since its append writes through
    // a reference to it.
    ~CpLogCapture() { log4cplus::Logger::getInstance("CP").removeAppender(m_appender); }
    CpLogCapture(const CpLogCapture&) = delete;
    CpLogCapture& operator=(const CpLogCapture&) = delete;

    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    class Appender : public log4cplus::Appender {
    public:
        explicit Appender(CpLogCapture& owner) : m_owner(owner) {}
        // log4cplus expects a derived appender to call destructorImpl from its own destructor.
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override
        {
            // The owner's mutex is taken because records() reads the same vector from the test
            // thread.
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            m_owner.m_records.push_back({event.getLogLevel(), event.getMessage()});
        }

    private:
        CpLogCapture& m_owner;
    };

    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
    log4cplus::SharedAppenderPtr m_appender;
};

} // namespace Test
} // namespace HV
