// HalvoSoftphoneSipAgent: the SIP stack of the SDK stand-in's phones in a
// process of its own (one pjsua a process). The engine starts it with the
// stand-in's socket as its standard output and "--parent <engine pid>"; the
// agent never outlives the engine: it ends when its socket closes, and is
// killed when the thread that started it ends, whatever state it is in (a
// stopped agent too). Its working folder goes when it ends, however it ends:
// a small process of its own removes it once the agent has gone.

#include "HVAgentProtocol.h"
#include "HVFolders.h"
#include "HVLogger.h"
#include "HVSimpleLogger.h"
#include "HVSipAgent.h"
#include "HVSyncAppStream.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/filesystem/operations.hpp>

#include <log4cplus/logger.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace {

// The engine that started the agent is still its parent.
bool parentIsAlive(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "--parent") != 0)
        return false;
    return std::to_string(::getppid()) == argv[2];
}

// Working folders of agents that were killed before they could remove them.
void removeStaleFolders(const boost::filesystem::path& runtime)
{
    HV::Standin::Agent::removeWorkingFolders(runtime, [](pid_t agent) {
        return ::kill(agent, 0) != 0 && errno == ESRCH;
    });
}

// Leaves a process that removes folder once this one has ended, whatever
// ends it: a kill with its engine (whose stop may be cut short before the
// agent's quit) leaves neither to remove it. The process waits for the end of
// a pipe whose writing end only this process holds. Call while this process
// has a single thread. False when no such process could be made.
bool removeFolderAtEnd(const boost::filesystem::path& folder)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (keeper == 0) {
        // Nothing of the agent's is held here: the engine's socket included,
        // whose end tells the engine that the agent has gone.
        ::dup2(ends[0], 0);
        ::close_range(1, ~0U, 0);
        ::signal(SIGPIPE, SIG_DFL);
        boost::system::error_code ignored;
        boost::filesystem::current_path("/", ignored);
        char byte;
        while (::read(0, &byte, 1) < 0 && errno == EINTR) {
        }
        boost::filesystem::remove_all(folder, ignored);
        ::_exit(0);
    }
    // Held open until this process ends.
    ::close(ends[0]);
    return true;
}

// A fresh working folder of this agent (mkdtemp, mode 0700) in the user's
// private runtime folder, made current: the SIP stack writes its root
// certificate file there. Empty, with the reason, when there is none.
boost::filesystem::path enterWorkingFolder(std::string& failure)
{
    boost::system::error_code error;
    const boost::filesystem::path runtime = HV::Platform::runtimeDir(error);
    if (error) {
        failure = "the runtime folder is refused: " + error.message();
        return {};
    }
    removeStaleFolders(runtime);
    std::string pattern =
        (runtime / (HV::Standin::Agent::kWorkingFolderPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        failure = "cannot make " + pattern + ": " + std::strerror(errno);
        return {};
    }
    if (!removeFolderAtEnd(pattern)) {
        failure = "no process to remove " + pattern + " at the end: " + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return {};
    }
    if (::chdir(pattern.c_str()) != 0) {
        failure = "cannot enter " + pattern + ": " + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return {};
    }
    return pattern;
}

void initLogging()
{
    try {
        HV::SimpleLogger::initialize("HalvoSoftphoneSipAgent");
    } catch (const std::exception& e) {
        // The agent works without its log.
        std::cerr << "HalvoSoftphoneSipAgent: no log: " << e.what() << std::endl;
    }
    log4cplus::Logger pjsip = log4cplus::Logger::getInstance("PJSIP");
    if (const log4cplus::SharedAppenderPtr file = HV::Logger::fileAppender())
        pjsip.addAppender(file);
    pjsip.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

} // namespace

int main(int argc, char** argv)
{
    HV::Platform::keepProgramName();
    HV::Platform::raiseDescriptorLimit();
    ::mallopt(M_ARENA_MAX, 2);
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!parentIsAlive(argc, argv))
        return 2;
    // The socket leaves standard output, so that nothing else writes into it.
    const int socket = HV::Sync::AppStream::detachToNull(1);
    if (socket < 0)
        return 3;

    // A working folder of its own: the SIP stack's root certificate file
    // lives in the working folder, and the engine's is the engine's.
    std::string failure;
    const boost::filesystem::path folder = enterWorkingFolder(failure);

    initLogging();
    HV_LOG_INFO("SIP agent of engine " << argv[2]);
    int code = 4;
    if (folder.empty()) {
        HV_LOG_ERROR("no private working folder: " << failure);
        HV::Standin::Agent::writeFrame(socket, {"E", "failed", "the SIP agent has no private working folder"});
    } else {
        code = HV::SipAgent(socket).run();
    }
    // The folder first: the engine may kill an agent whose end takes long.
    if (!folder.empty()) {
        boost::system::error_code error;
        boost::filesystem::current_path(folder.parent_path(), error);
        boost::filesystem::remove_all(folder, error);
    }
    HV::SimpleLogger::shutdown();
    // The SIP stack's threads may still run when the engine went away: no
    // static destructors.
    std::_Exit(code);
}
