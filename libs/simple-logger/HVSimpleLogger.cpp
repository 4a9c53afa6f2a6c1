#include "HVSimpleLogger.h"

#include <log4cplus/logger.h>

#include <atomic>

namespace HV {
namespace {
std::atomic<bool> g_initialized{false};
}

void SimpleLogger::initialize(const std::string&)
{
    g_initialized.exchange(true);
}

log4cplus::Logger SimpleLogger::logger()
{
    return log4cplus::Logger::getInstance("global");
}

void SimpleLogger::shutdown()
{
    g_initialized.exchange(false);
}

bool SimpleLogger::isEnabled()
{
    return g_initialized.load();
}

namespace Log {

std::string_view traceItemName(std::string_view names, std::size_t index)
{
    int depth = 0;
    char quote = 0;
    std::size_t item = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= names.size(); ++i) {
        const char c = i < names.size() ? names[i] : ',';
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '(' || c == '[' || c == '{' || c == '<')
            ++depth;
        else if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0)
            --depth;
        else if (c == ',' && depth == 0) {
            if (item == index) {
                std::string_view name = names.substr(start, i - start);
                while (!name.empty() && name.front() == ' ')
                    name.remove_prefix(1);
                while (!name.empty() && name.back() == ' ')
                    name.remove_suffix(1);
                return name;
            }
            ++item;
            start = i + 1;
        }
    }
    return {};
}

void writeTraceItems(std::ostream&, std::string_view, std::size_t) {}

} // namespace Log
} // namespace HV
