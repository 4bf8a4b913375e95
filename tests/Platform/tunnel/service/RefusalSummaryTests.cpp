// The line that reports the refusals of an interval: whose and why, however many there were.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/tunnel/service/RefusalSummary.h"

namespace kelvo::tunnel {
namespace {

TEST(RefusalSummary, NamesEachUidWithItsReasonsAndCountsTheRestTogether) {
    using Refusals = std::vector<std::pair<uid_t, RefusalReason>>;
    const auto many = [](uid_t first, uid_t last) {
        Refusals refusals;
        for (uid_t uid = first; uid <= last; ++uid) refusals.emplace_back(uid, RefusalReason::notAMember);
        return refusals;
    };
    struct Case {
        const char* what;
        Refusals refusals;
        std::string line;
    };
    Refusals flood(500, {1001, RefusalReason::tooManyConnections});
    flood.insert(flood.begin() + 250, {65534, RefusalReason::notAMember});
    Refusals beyond = many(64201, 64208);
    beyond.emplace_back(1001, RefusalReason::tooManyConnections);
    beyond.emplace_back(64209, RefusalReason::notAMember);
    beyond.emplace_back(64201, RefusalReason::notAMember);
    const std::vector<Case> cases = {
        {"one",
         {{1001, RefusalReason::notAMember}},
         "Refused 1 more connection since the last report (uid 1001: 1 not a member)"},
        {"a member's flood with an outsider's attempt amid it", flood,
         "Refused 501 more connections since the last report (uid 1001: 500 too many connections; uid 65534: 1 not "
         "a member)"},
        {"one uid for both reasons",
         {{1001, RefusalReason::notAMember},
          {1001, RefusalReason::tooManyConnections},
          {1001, RefusalReason::notAMember}},
         "Refused 3 more connections since the last report (uid 1001: 1 too many connections, 2 not a member)"},
        {"more uids than are named", beyond,
         "Refused 11 more connections since the last report (uid 64201: 2 not a member; uid 64202: 1 not a member; "
         "uid 64203: 1 not a member; uid 64204: 1 not a member; uid 64205: 1 not a member; uid 64206: 1 not a "
         "member; uid 64207: 1 not a member; uid 64208: 1 not a member; other uids: 1 too many connections, 1 not a "
         "member)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RefusalSummary summary;
        for (const auto& [uid, reason] : c.refusals) summary.add(uid, reason);
        EXPECT_EQ(summary.count(), c.refusals.size());
        EXPECT_EQ(summary.take(), c.line);
        // The next interval starts from nothing.
        EXPECT_EQ(summary.count(), 0u);
        summary.add(7, RefusalReason::tooManyConnections);
        EXPECT_EQ(summary.take(), "Refused 1 more connection since the last report (uid 7: 1 too many connections)");
    }
}

TEST(RefusalSummary, ALineStaysShortWhateverTheNumberOfUids) {
    RefusalSummary summary;
    for (uid_t uid = 100000; uid < 165536; ++uid)
        summary.add(uid, uid % 2 ? RefusalReason::notAMember : RefusalReason::tooManyConnections);
    const auto line = summary.take();
    EXPECT_LT(line.size(), 1024u) << line;
    EXPECT_NE(line.find("other uids: 32764 too many connections, 32764 not a member)"), std::string::npos) << line;
}

}  // namespace
}  // namespace kelvo::tunnel
