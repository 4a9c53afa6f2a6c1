#pragma once

#include <boost/optional.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace HV {
namespace Test {

// Runs this test program again as a child: the child's part is a static
// initialiser that finds fdVariable in its environment, writes its findings to
// that descriptor and exits normally (static objects are released then).
// env sets (a value) or removes (none) variables; cwd, when given, is the
// child's working folder. Returns what the child wrote; the child is killed
// after 20 seconds.
struct ChildRun {
    std::string output;
    int exitCode = -1;
};

using EnvChanges = std::vector<std::pair<std::string, boost::optional<std::string>>>;

inline ChildRun runSelfAsChild(const std::string& fdVariable, const EnvChanges& env, const std::string& cwd = "",
                               std::chrono::seconds bound = std::chrono::seconds(20))
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool changed = name == fdVariable;
        for (const auto& change : env)
            changed = changed || change.first == name;
        if (!changed)
            variables.push_back(text);
    }
    for (const auto& change : env) {
        if (change.second)
            variables.push_back(change.first + "=" + *change.second);
    }
    variables.push_back(fdVariable + "=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
    }

    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// In the child: the descriptor named by fdVariable, or -1 in a normal run.
inline int childDescriptor(const char* fdVariable)
{
    const char* value = std::getenv(fdVariable);
    return value ? std::atoi(value) : -1;
}

inline void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0)
            return;
        done += static_cast<std::size_t>(wrote);
    }
}

} // namespace Test
} // namespace HV
