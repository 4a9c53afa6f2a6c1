/*
 * Test doubles that record, as text lines in a Journal, which manager and engine hooks were
 * reached, together with a flag that stays true only while every entry was added on the main loop
 * thread. makeEnvironment wires the three journaling managers into an environment that has no
 * engine, so callbacks can be checked without the real managers. entriesAfterQueuedWork reads the
 * journal from inside a main-loop call. LoopGate posts a work item that blocks the main loop until
 * it is opened or destroyed, which lets a test queue work behind it and release everything at
 * once.
 */
#pragma once

#include "HVAccountManager.h"
#include "HVBaseEventLoop.h"
#include "HVCallManager.h"
#include "HVCore.h"
#include "HVDeviceManager.h"
#include "HVScriptedEngine.h"

#include <boost/make_shared.hpp>

#include <future>
#include <string>
#include <vector>

namespace HV {
namespace Test {

using MainLoop = BaseEventLoop<__MainEventLoop>;

// What reached the managers, in arrival order; written on the main loop only.
struct Journal {
    std::vector<std::string> entries;
    // Stays false once any entry is added off the main loop thread.
    bool allOnLoop = true;

    void add(const std::string& entry)
    {
        allOnLoop = allOnLoop && MainLoop::instance()->isLoopThread();
        entries.push_back(entry);
    }
};

// Managers and an engine that only write down what reaches them: the
// account, call and device managers are built elsewhere on these interfaces.
class JournalAccountManager : public AccountManager {
public:
    explicit JournalAccountManager(Journal& journal) : m_journal(journal) {}
    void onRegistrationSuccess(const int& accountId, const std::string& registrarAddress) override
    {
        m_journal.add("registered " + std::to_string(accountId) + " " + registrarAddress);
    }
    void onRegistrationFailure(const int& accountId, const Status& error) override
    {
        m_journal.add("registrationFailed " + std::to_string(accountId) + " " +
                      std::to_string(static_cast<int>(error.code())) + " " + error.details());
    }

private:
    Journal& m_journal;
};

class JournalCallManager : public CallManager {
public:
    explicit JournalCallManager(Journal& journal) : m_journal(journal) {}
    void onIncomingCall(const Engine::CallInfo& info) override
    {
        // The duration function may be empty; in that case 0 is written.
        m_journal.add("incoming " + std::to_string(info.accountId) + "/" + std::to_string(info.callId) + " " +
                      info.from + " " + info.to + " " + info.registrarAddress + " " +
                      std::to_string(info.duration ? info.duration() : 0));
    }
    void onAcceptedCall(const int& callId) override { m_journal.add("accepted " + std::to_string(callId)); }
    void onDeclinedCall(const int& callId) override { m_journal.add("declined " + std::to_string(callId)); }
    void onFinishedCall(const int& callId) override { m_journal.add("finished " + std::to_string(callId)); }
    void onRingingCall(const int& callId) override { m_journal.add("ringing " + std::to_string(callId)); }
    void onCalleeNotFound(const int& callId) override { m_journal.add("calleeNotFound " + std::to_string(callId)); }

private:
    Journal& m_journal;
};

class JournalDeviceManager : public DeviceManager {
public:
    explicit JournalDeviceManager(Journal& journal) : m_journal(journal) {}
    void refreshDevices() override { m_journal.add("refreshDevices"); }
    void onVolumeChanged(const int deviceId, unsigned int volume, bool isMuted, Device::Type deviceType) override
    {
        m_journal.add("volume " + std::to_string(deviceId) + " " + std::to_string(volume) + " " +
                      (isMuted ? "muted" : "unmuted") + " type " + std::to_string(deviceType));
    }

private:
    Journal& m_journal;
};

class JournalEngine : public ScriptedEngine {
public:
    // Built with empty callbacks; it journals only refreshActiveCalls, tagged with its name so
    // engines can be told apart.
    JournalEngine(Journal& journal, std::string name)
        : ScriptedEngine(Callbacks()), m_journal(journal), m_name(std::move(name))
    {
    }
    void refreshActiveCalls() override { m_journal.add("refreshActiveCalls " + m_name); }

private:
    Journal& m_journal;
    std::string m_name;
};

inline EnvironmentManager::Environment makeEnvironment(Journal& journal)
{
    // Only the three journaling managers are set; the engine and the other members keep their
    // defaults.
    EnvironmentManager::Environment env;
    env.m_accountManager = boost::make_shared<JournalAccountManager>(journal);
    env.m_callManager = boost::make_shared<JournalCallManager>(journal);
    env.m_deviceManager = boost::make_shared<JournalDeviceManager>(journal);
    return env;
}

// Journal entries as seen from another thread, after all work posted so far.
inline std::vector<std::string> entriesAfterQueuedWork(const Journal& journal)
{
    // Returns a copy of the entries made inside the loop's work item, so the caller never reads
    // the vector while the loop writes to it.
    return MainLoop::instance()->call<std::vector<std::string>>([&journal] { return journal.entries; });
}

// Holds the main loop inside one work item until opened.
class LoopGate {
public:
    LoopGate()
    {
        // The work item captures the shared future, not this, so it stays valid however long it
        // waits; while it waits, no later work on the main loop runs.
        MainLoop::instance()->post([opened = m_opened] { opened.wait(); });
    }
    // Opening on destruction keeps the loop from staying blocked.
    ~LoopGate() { open(); }
    void open()
    {
        // The flag stops set_value from being called twice, which a std::promise refuses by
        // throwing an exception.
        if (!m_isOpen) {
            m_isOpen = true;
            m_promise.set_value();
        }
    }

private:
    std::promise<void> m_promise;
    // Declared after m_promise, so the promise exists when this initializer takes its future.
    std::shared_future<void> m_opened = m_promise.get_future().share();
    bool m_isOpen = false;
};

} // namespace Test
} // namespace HV
