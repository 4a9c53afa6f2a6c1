#pragma once

#include "HVTestCleanup.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace HV {
namespace Testing {

// A fresh folder made with mkdtemp, removed with everything in it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix)
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed: " + pattern);
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const boost::filesystem::path& path() const { return m_path; }

private:
    boost::filesystem::path m_path;
};

// XDG_RUNTIME_DIR set to value (nullptr: unset) while the object lives.
class RuntimeVariable {
public:
    explicit RuntimeVariable(const char* value)
    {
        if (const char* previous = std::getenv("XDG_RUNTIME_DIR"))
            m_previous = previous;
        if (value)
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeVariable()
    {
        if (m_previous)
            ::setenv("XDG_RUNTIME_DIR", m_previous->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeVariable(const RuntimeVariable&) = delete;
    RuntimeVariable& operator=(const RuntimeVariable&) = delete;

private:
    std::optional<std::string> m_previous;
};

// The runtime folder used without a usable XDG_RUNTIME_DIR, shared by every
// process of this user: removed again unless it was there before (or is in
// use).
class SharedRuntimeFolder {
public:
    SharedRuntimeFolder()
    {
        if (!boost::filesystem::exists(boost::filesystem::symlink_status(m_path)))
            m_removal.emplace([path = m_path] { ::rmdir(path.c_str()); });
    }
    const boost::filesystem::path& path() const { return m_path; }

private:
    boost::filesystem::path m_path{"/tmp/halvophone-" + std::to_string(::geteuid())};
    std::optional<HV::Test::Cleanup> m_removal;
};

// The getters cache their values for the whole process: each case runs in a
// child process of its own with exactly the given environment variables
// (nullptr: unset) and hands back the body's text.
using Environment = std::map<std::string, const char*>;

inline std::string inChild(const Environment& environment, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "<pipe failed>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        ::close(fds[0]);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME", "TMPDIR",
                                 "HV_SOFTPHONE_LOG_DIR", "HV_SOFTPHONE_VDI_REMOTE_IP",
                                 "__HV_PRODUCT_BIN_DIR", "__HV_PRODUCT_INSTALLATION_DIR"})
            ::unsetenv(name);
        for (const auto& [name, value] : environment)
            if (value)
                ::setenv(name.c_str(), value, 1);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("<exception: ") + e.what() + ">";
        }
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t written = ::write(fds[1], data, left);
            if (written <= 0)
                break;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed>";
    return text;
}

} // namespace Testing
} // namespace HV
