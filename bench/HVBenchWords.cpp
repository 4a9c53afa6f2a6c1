#include "HVBenchWords.h"

#include "HVServiceTestSupport.h"
#include "HVTestFiles.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace HV::Bench {

namespace {

// The service's answer to a page when no engine could start for it.
const char* const kNoEngine = "unable to start softphone";
// Log records shown at the most, and the characters of each.
const std::size_t kRecordsShown = 3;
const std::size_t kRecordLength = 300;

std::mutex g_mutex;
ServiceWords* g_service = nullptr;

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The lines of a program's output that hold something, joined by "; ";
// the logging library's complaints that no log was set up are left out.
std::string oneLine(const std::string& text)
{
    std::istringstream lines(text);
    std::string joined;
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (!line.empty() && line.rfind("log4cplus:", 0) != 0)
            joined += (joined.empty() ? "" : "; ") + line;
    }
    return joined;
}

// The message of a log record's first line when the record is at WARN or
// above: "[WARN ] <date> <time> [<thread>] - <message>" (the record's place
// follows on lines of its own); none for other lines.
std::optional<std::string> warningOf(const std::string& line)
{
    if (line.rfind("[WARN ]", 0) != 0 && line.rfind("[ERROR]", 0) != 0 && line.rfind("[FATAL]", 0) != 0)
        return std::nullopt;
    const std::size_t head = line.find("] - ", 7);
    std::string message = trimmed(head == std::string::npos ? line : line.substr(head + 4));
    if (message.size() > kRecordLength)
        message = message.substr(0, kRecordLength) + "...";
    return message;
}

// The distinct messages of a log's errors, then of its warnings, the first
// kRecordsShown of them.
std::vector<std::string> warnings(const std::string& log)
{
    std::vector<std::string> errors;
    std::vector<std::string> others;
    std::set<std::string> seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::optional<std::string> message = warningOf(line);
        if (message && seen.insert(*message).second)
            (line.rfind("[WARN ]", 0) == 0 ? others : errors).push_back(*message);
    }
    errors.insert(errors.end(), others.begin(), others.end());
    if (errors.size() > kRecordsShown)
        errors.resize(kRecordsShown);
    return errors;
}

// What the program wrote before it bound its pipes, on one line.
std::string outputWords(const std::string& outputPath)
{
    std::string output;
    HV::Test::readTextFile(outputPath, output);
    return oneLine(output);
}

std::string logWords(const std::string& logFolder)
{
    std::string said;
    for (const std::string& message : warnings(HV::Test::readLogFolder(logFolder)))
        said += (said.empty() ? "" : "; ") + message;
    return said.empty() ? "nothing" : said;
}

} // namespace

std::string programWords(const std::string& outputPath, const std::string& logFolder)
{
    const std::string said = outputWords(outputPath);
    return said.empty() ? logWords(logFolder) : said;
}

ServiceWords::ServiceWords(HV::Test::EngineHarness& service, std::string outputPath, std::string logFolder)
    : m_service(service)
    , m_outputPath(std::move(outputPath))
    , m_logFolder(std::move(logFolder))
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service = this;
}

ServiceWords::~ServiceWords()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_service == this)
        g_service = nullptr;
}

std::string ServiceWords::said()
{
    if (m_said.empty())
        m_said = outputWords(m_outputPath);
    if (m_said.empty()) {
        m_service.closeInput();
        m_service.waitForExit(std::chrono::seconds(30));
        m_said = logWords(m_logFolder);
    }
    return m_said;
}

std::string withServiceWords(const std::string& what)
{
    if (what.find(kNoEngine) == std::string::npos)
        return what;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_service ? what + "; the service said: " + g_service->said() : what;
}

} // namespace HV::Bench
