#pragma once

#include <boost/filesystem/operations.hpp>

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

} // namespace Testing
} // namespace HV
