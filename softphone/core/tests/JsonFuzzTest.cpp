// Bounded mutation fuzzing of the JSON reader: seeds from the message forms
// the engine reads, mutated with JSON tokens, bytes and splices. The run is
// deterministic for a given iteration count; HV_JSON_FUZZ_SECONDS (default 5)
// and the iteration cap bound it.
#include "HVHexText.h"
#include "HVJsonFuzzTarget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HV::Test::hex;

const std::vector<std::string> kSeeds = {
    R"({"a":[1,2,3],"b":true,"c":"False","d":null,"e":"","f":{"x":"1"},"g":12.50})",
    R"({"id":"7","hostId":"h1","request":{"objectId":"softphone","attrName":"createPhone","verb":"POST","args":{}}})",
    R"({"id":42,"hostId":"h","request":{"objectId":"phone-1","attrName":"setPtime","verb":"post","args":"20"}})",
    R"({"k":1,"k":2})",
    R"([{"a":"1"},{"b":"2"}])",
    R"({"a":[[1,2],[3]]})",
    R"({"e":"a\/b\"c\\d\t\u00e9\ud83d\ude00 \u0001"})",
    R"({"sip":{"port":"5060","range":10},"rtp":{"port":65530,"range":0}})",
    "{\"\xC3\xA9\":\"\xE2\x82\xAC\"}",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", "\\", ":", ",", " ", "\n", "\\u", "\\ud83d", "\\ude00", "\\u0000", "null", "NULL",
    "true", "TRUE", "false", "\"\"", "{}", "[]", "-", "0", "1e5", ".5", "\xC3", "\xA9", "\xF0\x9F\x98\x80",
    std::string(1, '\0'), "\x7F", "\xFF",
};

std::string mutate(std::string input, std::mt19937& random)
{
    const auto pick = [&random](std::size_t bound) {
        return bound == 0 ? std::size_t(0) : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    const std::size_t steps = 1 + pick(4);
    for (std::size_t step = 0; step < steps; ++step) {
        const std::size_t at = pick(input.size() + 1);
        switch (pick(6)) {
        case 0:
            input.insert(at, kTokens[pick(kTokens.size())]);
            break;
        case 1:
            if (!input.empty())
                input[pick(input.size())] = static_cast<char>(pick(256));
            break;
        case 2:
            input.erase(at, pick(8));
            break;
        case 3: {
            const std::size_t from = pick(input.size() + 1);
            input.insert(at, input.substr(from, pick(16)));
            break;
        }
        case 4: {
            const std::string& other = kSeeds[pick(kSeeds.size())];
            const std::size_t from = pick(other.size() + 1);
            input.insert(at, other.substr(from, pick(other.size() + 1)));
            break;
        }
        default:
            input.insert(at, 1, static_cast<char>(pick(256)));
            break;
        }
    }
    if (input.size() > 4096)
        input.resize(4096);
    return input;
}

TEST(JsonFuzzTest, ReaderOnlyReadsOrReportsAndRoundTrips)
{
    const char* configured = std::getenv("HV_JSON_FUZZ_SECONDS");
    const auto budget = std::chrono::seconds(configured ? std::atoi(configured) : 5);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    constexpr std::size_t kMaxIterations = 200000;

    std::mt19937 random(20240611);
    std::vector<std::string> corpus = kSeeds;
    std::size_t iterations = 0;
    for (; iterations < kMaxIterations && std::chrono::steady_clock::now() < deadline; ++iterations) {
        const std::string& parent = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(random)];
        const std::string input = mutate(parent, random);
        try {
            HV::Fuzz::checkJsonInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        } catch (const std::exception& e) {
            FAIL() << "input " << hex(input) << ": " << e.what();
        }
        // Inputs that still read are kept to mutate further.
        if (corpus.size() < 2000) {
            try {
                HV::jsonToVariantMap(input);
                corpus.push_back(input);
            } catch (const std::exception&) {
            }
        }
    }
    RecordProperty("iterations", static_cast<int>(iterations));
    EXPECT_GT(iterations, 0u);
}

} // namespace
