#pragma once

// Helpers shared by the CounterPath engine's tests.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace HV::Test::CounterPath {

// Polls condition until it holds (true) or 20 s have passed (false).
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether any line holds text.
inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A speaker sink and a microphone playing a tone.
struct Devices {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-sine-source source_name=microphone frequency=440"};
    }
};

} // namespace HV::Test::CounterPath
