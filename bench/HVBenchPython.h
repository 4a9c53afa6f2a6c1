#pragma once

// Runs Debian's Python WebSocket client (python3-websockets) of the tests in
// one of its benchmark modes and reads the figures it prints.

#include "HVBenchWords.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace HV::Bench {

// The client's output (standard output and error), run against url with the
// extra arguments; throws Failure when it cannot be started or fails.
inline std::string runPythonClient(const std::string& script, const std::string& url,
                                   const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--url", url};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv)
        pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw Failure("no pipe for the Python client");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char block[4096];
    for (ssize_t size; !failed && (size = ::read(output[0], block, sizeof(block))) > 0;)
        text.append(block, static_cast<std::size_t>(size));
    ::close(output[0]);
    int status = 0;
    if (failed)
        throw Failure("cannot start " + argv[0]);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Its last line: the error of a traceback.
        std::string last = text.substr(0, text.find_last_not_of('\n') + 1);
        last = last.substr(last.rfind('\n') + 1);
        throw Failure("the Python client failed: " + (last.empty() ? std::string("it said nothing") : last));
    }
    return text;
}

// The number printed after "name: " at the start of a line of the client's
// output; throws Failure without one.
inline double pythonFigure(const std::string& output, const std::string& name)
{
    const std::string key = name + ": ";
    for (std::size_t at = 0; (at = output.find(key, at)) != std::string::npos; at += key.size()) {
        if (at == 0 || output[at - 1] == '\n')
            return std::stod(output.substr(at + key.size()));
    }
    throw Failure("the Python client printed no " + name);
}

} // namespace HV::Bench
