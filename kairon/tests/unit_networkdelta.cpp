// The network delta: which hosts count, and the two median searches with the
// trace lines they leave.
#include "mastertest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs networkdelta over a table of host sets and checks both the value returned and the exact
// text it traces. For each case the one test builds a fresh host table, enrols an entry per listed
// host, sets its fields directly, and only then opens the trace and makes the call. The local
// clock takes part as a value of 0, so the lists hold only the other hosts. The trace shows where
// each search starts and ends, which the result alone would not.
struct Host {
    int32_t delta;
    bool trusted = true;
    int misses = 0;
};

struct Case {
    const char *what;
    std::vector<Host> hosts;
    int32_t result;
    const char *trace;
};

// The coarse search starts at the mean of the usable deltas and the local 0, cut to a whole
// number: +10 and +30 give 40 / 3 = 13. The fine search starts where the coarse one ended.
const Case cases[] = {
    {"no controlled host", {}, 0, ""},
    {"nobody usable: untrusted, failed, unmeasured",
     {{6, false}, {20, true, 1}, {DELTA_NONE}},
     0,
     ""},
    {"one slave at +3",
     {{3}},
     1,
     "median of 2 values starting at 1 is about 1 in 1 passes\n"
     "median of 2 values starting at 1 is 1 in 1 passes\n"},
    {"one slave at +50: the two meet half way",
     {{50}},
     25,
     "median of 2 values starting at 25 is about 25 in 1 passes\n"
     "nothing close to median 25\n"},
    {"+10 and +30",
     {{10}, {30}},
     2,
     "median of 3 values starting at 13 is about 11 in 1 passes\n"
     "median of 2 values starting at 11 is 2 in 2 passes\n"},
    {"+3, +100, +102, +104",
     {{3}, {100}, {102}, {104}},
     80,
     "median of 5 values starting at 61 is about 80 in 1 passes\n"
     "nothing close to median 80\n"},
    {"+5, +7, +9, +400: coarse search stops early",
     {{5}, {7}, {9}, {400}},
     5,
     "median of 5 values starting at 84 is about 14 in 3 passes; early out balance=-3\n"
     "median of 4 values starting at 14 is 5 in 17 passes\n"},
    {"untrusted +6 joins the fine search, +20 does not",
     {{2}, {4}, {6, false}, {20, false}},
     4,
     "median of 3 values starting at 2 is about 2 in 1 passes\n"
     "median of 4 values starting at 2 is 4 in 1 passes\n"},
    {"-22..-19 and +5000: only the local value is near",
     {{-22}, {-21}, {-20}, {-19}, {5000}},
     0,
     "median of 6 values starting at 819 is about 16 in 3 passes; early out balance=-4\n"
     "only value near median is 0\n"},
    {"untrusted at m+10 left out, at m+5 taken",
     {{3}, {11, false}, {6, false}},
     2,
     "median of 2 values starting at 1 is about 1 in 1 passes\n"
     "median of 3 values starting at 1 is 2 in 1 passes\n"},
    {"-5, +3, +6, +3, +6: the fine search swings between two points and is ended",
     {{-5}, {3}, {6}, {3}, {6}},
     2,
     "median of 6 values starting at 2 is about 2 in 3 passes; early out balance=2\n"
     "median of 6 values starting at 2 is 2 in 77 passes; force out balance=2\n"},
    {"a host that failed once counts nowhere",
     {{3}, {2, true, 1}},
     1,
     "median of 2 values starting at 1 is about 1 in 1 passes\n"
     "median of 2 values starting at 1 is 1 in 1 passes\n"},
};

TEST(NetworkDelta, EveryCase)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A host left over from the case before would change the counts and means in the expected
        // trace.
        mastertest::freshtable("local");
        int i = 0;
        for (const Host &h : c.hosts) {
            char name[24];
            snprintf(name, sizeof name, "slave%d", i++);
            sockaddr_in addr{};
            slave_host *e = enrollhost(name, &addr, nullptr);
            e->delta = h.delta;
            e->trusted = h.trusted;
            e->misses = static_cast<uint8_t>(h.misses);
        }
        // Opened after the hosts are enrolled, so that the text compared below is what
        // networkdelta itself writes.
        mastertest::opentrace();
        EXPECT_EQ(networkdelta(), c.result);
        EXPECT_EQ(mastertest::taketrace(), c.trace);
        mastertest::closetrace();
    }
}

}  // namespace
