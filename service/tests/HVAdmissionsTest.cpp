#include "HVAdmissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Places taken fairly, one after the other: a key that holds fewer places
// than the key holding the most takes that key's oldest place once all are
// taken (the oldest of several such keys' first), never one of a key that
// holds as few as itself; a key at its own bound is refused. A place that
// has progressed is passed over while a key holding more has one that has
// not, however much the key holding it holds.
TEST(AdmissionsTest, AFullTableGivesTheOldestPlaceOfTheFullestKeyToAKeyThatHoldsFewer)
{
    struct Step {
        std::string key;
        bool isTaken;
        std::string takenOver; // whose place went: "<key><n>", the n-th place taken
        bool progresses = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a new key", {{"a", true, ""}, {"a", true, ""}, {"b", true, ""}, {"b", true, ""}, {"c", true, "a1"}}},
        {"the fullest of three", {{"a", true, ""}, {"b", true, ""}, {"b", true, ""}, {"c", true, ""}, {"d", true, "b2"}}},
        {"the oldest of equals", {{"b", true, ""}, {"a", true, ""}, {"a", true, ""}, {"b", true, ""}, {"c", true, "b1"}}},
        {"a key at its bound", {{"a", true, ""}, {"a", true, ""}, {"a", false, ""}}},
        {"no fuller key", {{"a", true, ""}, {"b", true, ""}, {"c", true, ""}, {"d", true, ""}, {"a", false, ""}}},
        {"until the keys hold alike",
         {{"a", true, ""}, {"a", true, ""}, {"b", true, ""}, {"b", true, ""}, {"c", true, "a1"}, {"c", true, "b3"},
          {"c", false, ""}}},
        {"a place that has progressed is passed over",
         {{"a", true, "", true}, {"b", true, ""}, {"c", true, ""}, {"d", true, ""}, {"e", true, "b2"}}},
        {"before the fullest key's that have progressed",
         {{"a", true, "", true}, {"a", true, "", true}, {"b", true, ""}, {"c", true, ""}, {"d", true, "b3"}}},
        {"each has progressed: the fullest key's oldest",
         {{"a", true, "", true}, {"b", true, "", true}, {"b", true, "", true}, {"c", true, "", true},
          {"d", true, "b2"}}},
        {"not of a key that holds no more than the new one",
         {{"a", true, "", true}, {"a", true, "", true}, {"b", true, ""}, {"c", true, ""}, {"b", true, "a1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto admissions = HV::Admissions::create(4, 2);
        std::vector<HV::Admissions::Ticket> tickets;
        std::vector<std::string> takenOver;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const std::string name = step.key + std::to_string(i + 1);
            const std::size_t before = takenOver.size();
            auto ticket = admissions->takeFairly(step.key, [&takenOver, name] { takenOver.push_back(name); });
            EXPECT_EQ(static_cast<bool>(ticket), step.isTaken) << name;
            EXPECT_EQ(takenOver.size() > before ? takenOver.back() : std::string(), step.takenOver) << name;
            EXPECT_LE(admissions->count(), admissions->limit());
            if (step.progresses)
                HV::Admissions::progress(ticket);
            tickets.push_back(std::move(ticket));
        }
        // A place taken over counts no more when its ticket goes; the others do.
        std::size_t held = 0;
        for (const auto& ticket : tickets)
            held += ticket ? 1 : 0;
        EXPECT_EQ(admissions->count(), held - takenOver.size());
        tickets.clear();
        EXPECT_EQ(admissions->count(), 0u);
    }
}

} // namespace
