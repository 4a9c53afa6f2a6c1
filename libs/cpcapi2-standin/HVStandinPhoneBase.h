#pragma once

// What the stand-in's back ends do alike: the event queue processEvents hands
// to the handlers, the logger, the account table up to applied settings and
// handlers, the conversation table's look-up and the call quality reporters.
// Account derives from AccountState; Conversation holds its `account`.

#include "HVSipText.h"
#include "HVStandinInterfaces.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace HV {
namespace Standin {

// The address of an account's user at its domain, as SIP writes it.
inline std::string accountAddress(const CPCAPI2::SipAccount::SipAccountSettings& settings)
{
    // Sip::uri gets the user and the domain with no middle part; when it yields no value, the
    // address falls back to the domain alone with the scheme, so domain d gives sip:d without the
    // user.
    return Sip::uri({settings.username, std::nullopt, settings.domain}).value_or("sip:" + settings.domain);
}

// An account's state common to the back ends.
struct AccountState {
    // Stored by configureSettings and copied into settings only by applySettings, so a second
    // configure leaves the settings in force alone until the next apply.
    CPCAPI2::SipAccount::SipAccountSettings pending;
    // Set once a configureSettings call has passed its checks; applySettings fails while it is
    // false.
    bool configured = false;
    bool applied = false;
    // The settings in force, copied from pending at each applySettings.
    CPCAPI2::SipAccount::SipAccountSettings settings;
    // Set per account by the two setHandler overloads; either may stay null, and
    // conversationHandler() below hands out the conversation one as it is.
    CPCAPI2::SipAccount::SipAccountHandler* handler = nullptr;
    CPCAPI2::SipConversation::SipConversationHandler* conversationHandler = nullptr;
    bool enabled = false;
};

// Account must carry the AccountState fields used here; Conversation needs an `account` member
// holding its account's handle, which conversationHandler looks up.
template <class Account, class Conversation>
class PhoneBase : public PhoneInterfaces {
public:
    // Phone
    int enableLogging(CPCAPI2::PhoneLogger* logger, bool on) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Turning logging off drops the pointer, whatever logger is passed, so log() writes
        // nothing afterwards.
        m_logger = on ? logger : nullptr;
        return kOk;
    }
    // The wait argument is ignored: delivery runs what is already queued and returns without
    // waiting for more.
    int processEvents(int) override { return deliver(); }

    // MediaManager
    int start() override { return kOk; }
    // These media switches are accepted and stored nowhere.
    int setRtcpEnabled(bool) override { return kOk; }
    int setRfc4733DtmfEnabled(bool) override { return kOk; }
    int setAudioLevelReporting(bool) override { return kOk; }

    // Audio
    int setHandler(CPCAPI2::Media::AudioHandler* handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_audioHandler = handler;
        return kOk;
    }
    // Same queue and path as Phone::processEvents, so either pump delivers account, conversation
    // and audio events alike.
    int processEvents() override { return deliver(); }

    // SipAccountManager
    CPCAPI2::SipAccount::SipAccountHandle create() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One counter feeds account and reporter handles, so no two handles handed out are equal,
        // and the first is 1, never 0.
        const CPCAPI2::SipAccount::SipAccountHandle handle = m_nextHandle++;
        // operator[] inserts a default Account: unconfigured, not applied, without handlers.
        m_accounts[handle];
        return handle;
    }
    int configureSettings(CPCAPI2::SipAccount::SipAccountHandle account,
                          const CPCAPI2::SipAccount::SipAccountSettings& settings) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Account* state = findAccount(account);
        // An empty username or domain is refused and any earlier pending settings stay;
        // default-constructed settings therefore always fail.
        if (!state || settings.username.empty() || settings.domain.empty())
            return kFailed;
        state->pending = settings;
        state->configured = true;
        return kOk;
    }
    int applySettings(CPCAPI2::SipAccount::SipAccountHandle account) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Account* state = findAccount(account);
        // Applying before a successful configure fails; applying twice just copies the same
        // pending settings again.
        if (!state || !state->configured)
            return kFailed;
        state->settings = state->pending;
        state->applied = true;
        return kOk;
    }
    int setHandler(CPCAPI2::SipAccount::SipAccountHandle account,
                   CPCAPI2::SipAccount::SipAccountHandler* handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Account* state = findAccount(account);
        if (!state)
            return kFailed;
        state->handler = handler;
        return kOk;
    }

    // SipConversationManager
    int setHandler(CPCAPI2::SipAccount::SipAccountHandle account,
                   CPCAPI2::SipConversation::SipConversationHandler* handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Account* state = findAccount(account);
        if (!state)
            return kFailed;
        state->conversationHandler = handler;
        return kOk;
    }
    int acknowledgeIncoming(CPCAPI2::SipConversation::SipConversationHandle conversation) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only checks that the conversation exists.
        return findConversation(conversation) ? kOk : kFailed;
    }
    int configureMedia(CPCAPI2::SipConversation::SipConversationHandle conversation,
                       const CPCAPI2::SipConversation::MediaInfo&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only checks that the conversation exists; the media info is not read.
        return findConversation(conversation) ? kOk : kFailed;
    }

    // CallQualityReportManager
    CPCAPI2::CallQuality::CallQualityReporterHandle createReporter() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reporter handles come from the account counter too.
        const unsigned handle = m_nextHandle++;
        // false: created but not yet started.
        m_reporters[handle] = false;
        return handle;
    }
    int configureReporter(CPCAPI2::CallQuality::CallQualityReporterHandle reporter,
                          const CPCAPI2::CallQuality::CallQualityReporterConfig& config) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Succeeds only when the reporter exists and config.accountId names an account; nothing
        // from config is stored.
        return m_reporters.count(reporter) && m_accounts.count(config.accountId) ? kOk : kFailed;
    }
    int startReporter(CPCAPI2::CallQuality::CallQualityReporterHandle reporter) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_reporters.find(reporter);
        if (found == m_reporters.end())
            return kFailed;
        found->second = true;
        return kOk;
    }
    int destroyReporter(CPCAPI2::CallQuality::CallQualityReporterHandle reporter) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // erase returns how many entries went, so an unknown or already destroyed reporter fails.
        return m_reporters.erase(reporter) ? kOk : kFailed;
    }

protected:
    using Event = std::function<void()>;

    // Whether queued events go to the handlers now; asked with the delivery held.
    virtual bool answering() { return true; }

    // m_mutex held.
    void post(Event event) { m_events.push_back(std::move(event)); }
    // Takes no lock: m_logger is among the fields m_mutex guards, so this reads it consistently
    // only with m_mutex held, as post requires too.
    void log(int level, const std::string& message)
    {
        if (m_logger)
            m_logger->logMessage(level, "standin", "", __FILE__, __LINE__, "", message.c_str());
    }
    Account* findAccount(CPCAPI2::SipAccount::SipAccountHandle handle)
    {
        const auto found = m_accounts.find(handle);
        // The pointer stays valid while the entry exists, since std::map never moves its elements;
        // erasing the entry invalidates it.
        return found == m_accounts.end() ? nullptr : &found->second;
    }
    Conversation* findConversation(CPCAPI2::SipConversation::SipConversationHandle handle)
    {
        const auto found = m_conversations.find(handle);
        return found == m_conversations.end() ? nullptr : &found->second;
    }
    // The conversation handler of a conversation's account; null without one.
    CPCAPI2::SipConversation::SipConversationHandler* conversationHandler(const Conversation& conversation)
    {
        // Null when the conversation's account is no longer in the table, as well as when that
        // account has no conversation handler.
        const Account* account = findAccount(conversation.account);
        return account ? account->conversationHandler : nullptr;
    }

    // Held across a whole delivery, handlers included, so two pumping threads never run events at
    // once or out of order.
    std::mutex m_deliverMutex; // one delivery at a time
    std::mutex m_mutex;        // everything below and the back end's own state
    // Filled in post order and run in that order.
    std::deque<Event> m_events;
    CPCAPI2::PhoneLogger* m_logger = nullptr;
    CPCAPI2::PhoneHandler* m_handler = nullptr;
    CPCAPI2::Media::AudioHandler* m_audioHandler = nullptr;
    std::map<unsigned, Account> m_accounts;
    std::map<unsigned, Conversation> m_conversations;
    // Keyed by reporter handle; startReporter sets the flag and nothing here clears it.
    std::map<unsigned, bool> m_reporters; // started
    unsigned m_nextHandle = 1;

private:
    // Swaps the whole queue out under m_mutex, then runs it unlocked; events a handler posts
    // meanwhile wait for the next call, e.g. two queued events whose first posts a third deliver
    // two now and the third next time. When answering() is false the queue is left as it is, so
    // events are held rather than lost.
    int deliver()
    {
        std::lock_guard<std::mutex> delivering(m_deliverMutex);
        if (!answering())
            return kOk;
        std::deque<Event> events;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            events.swap(m_events);
        }
        // Handlers may call back in: no lock is held while they run.
        for (const auto& event : events)
            event();
        return kOk;
    }
};

} // namespace Standin
} // namespace HV
