// The network delta: which hosts count, and the two median searches with the
// trace lines they leave.
#include "mastertest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A slave as enroll puts it into the table, its clock given in ms relative to this host's. The
// defaults make a bare {3} a usable host. As the cases have it, an untrusted host stays out of the
// coarse search and may join the fine one, while a miss keeps it out of both.
struct Host {
    int32_t delta;
    bool trusted = true;
    int misses = 0;
};

// The trace is compared as a whole string, so a case pins the starting values, the pass counts and
// the choice of search, not just the result.
struct Case {
    const char *what;
    std::vector<Host> hosts;
    int32_t result;
    const char *trace;
};

// This host's own clock always counts as 0, so one slave gives two values. The coarse search
// starts at the truncated mean: +10 and +30 give (0 + 10 + 30) / 3 = 13. The fine search starts
// where the coarse one ended, here 11. A median outside the tightest majority is moved to that
// majority's nearer end, as 80 goes to 100 when the majority spans 100 to 104.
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
    {"+3, +100, +102, +104: the search ends short of the three that agree",
     {{3}, {100}, {102}, {104}},
     100,
     "median of 5 values starting at 61 is about 80 in 1 passes\n"
     "nothing close to median 80\n"
     "median 80 lies outside the majority from 100 to 104; taking 100\n"},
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
    {"-22..-19 and +5000: only the local value is near, the four agree",
     {{-22}, {-21}, {-20}, {-19}, {5000}},
     -19,
     "median of 6 values starting at 819 is about 16 in 3 passes; early out balance=-4\n"
     "only value near median is 0\n"
     "median 0 lies outside the majority from -22 to -19; taking -19\n"},
    {"untrusted at m+10 left out, at m+5 taken",
     {{3}, {11, false}, {6, false}},
     2,
     "median of 2 values starting at 1 is about 1 in 1 passes\n"
     "median of 3 values starting at 1 is 2 in 1 passes\n"},
    {"-5, +3, +6, +3, +6: the fine search swings between two points and is ended",
     {{-5}, {3}, {6}, {3}, {6}},
     3,
     "median of 6 values starting at 2 is about 2 in 3 passes; early out balance=2\n"
     "median of 6 values starting at 2 is 2 in 77 passes; force out balance=2\n"
     "median 2 lies outside the majority from 3 to 6; taking 3\n"},
    {"one slave an hour ahead of two that agree moves neither",
     {{-1}, {3600000}},
     0,
     "median of 3 values starting at 1199999 is about 599999 in 1 passes\n"
     "nothing close to median 599999\n"
     "median 599999 lies outside the majority from -1 to 0; taking 0\n"},
    {"a host that failed once counts nowhere",
     {{3}, {2, true, 1}},
     1,
     "median of 2 values starting at 1 is about 1 in 1 passes\n"
     "median of 2 values starting at 1 is 1 in 1 passes\n"},
};

// Fills the host table straight from the case, with no measurement run. The address stays zeroed
// for each entry; only the numbered name differs.
void enroll(const std::vector<Host> &hosts)
{
    mastertest::freshtable("local");
    int i = 0;
    for (const Host &h : hosts) {
        char name[24];
        snprintf(name, sizeof name, "slave%d", i++);
        sockaddr_in addr{};
        slave_host *e = enrollhost(name, &addr, nullptr);
        e->delta = h.delta;
        e->trusted = h.trusted;
        e->misses = static_cast<uint8_t>(h.misses);
    }
}

TEST(NetworkDelta, EveryCase)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        enroll(c.hosts);
        mastertest::opentrace();
        EXPECT_EQ(networkdelta(), c.result);
        EXPECT_EQ(mastertest::taketrace(), c.trace);
        mastertest::closetrace();
    }
}

// The reference: the values in order, and every run of more than half of them
// whose range is the smallest.  A result inside one of them moves no clock of
// that majority by more than the majority's spread.
struct Window {
    // Both ends belong to the window. 64 bits are needed because two int32 clocks can lie almost
    // 2^32 apart.
    int64_t low, high;
};

// Slides a run of k neighbours over the sorted values. For 0, 3, 100, 102, 104, k is 3 and the
// runs are 100, 99 and 4 wide, so only 100..104 is returned. Equally narrow runs are all kept. An
// empty input gives an empty result.
std::vector<Window> tightestmajorities(std::vector<int64_t> v)
{
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2 + 1;
    std::vector<Window> best;
    for (size_t i = 0; i + k <= v.size(); i++) {
        Window w{v[i], v[i + k - 1]};
        if (!best.empty() && w.high - w.low > best[0].high - best[0].low)
            continue;
        if (!best.empty() && w.high - w.low < best[0].high - best[0].low)
            best.clear();
        best.push_back(w);
    }
    return best;
}

// Used only to label failures. An even count takes the mean of the middle two, truncated towards
// zero; the input must not be empty.
int64_t median(std::vector<int64_t> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A clock near `at`: a few ms away from it, towards zero where the far end of
// the range would be passed.
int32_t near(int64_t at, int spread)
{
    int64_t v = at + spread;
    // At 2147483647 a spread of 1 would overflow, so the result is 2147483646. A spread of 0 there
    // still yields DELTA_NONE itself, which the caller has to filter out.
    if (v >= DELTA_NONE || v < INT32_MIN)
        v = at > 0 ? at - std::abs(spread) : at + std::abs(spread);
    return static_cast<int32_t>(v);
}

// Fixed offsets keep the runs repeatable and each group within 6 ms.
const int SPREAD[] = {1, -2, 3, -1, 2, 0, -3, 1};
const int64_t FAR[] = {10000, 3600000, 86400000, 2147483647};

// Clocks of n hosts (this one included) of which `wrong` are far off: ahead,
// behind or both, listed first or last; and the same with this host among the
// wrong ones, the others agreeing far from it.  +(2^31 - 1) is DELTA_NONE, the
// mark of a host without a measurement: it counts nowhere.
TEST(NetworkDelta, AMinorityFarOffMovesNoMajority)
{
    int cases = 0;
    for (int n = 3; n <= 9; n++)
        for (int wrong = 1; 2 * wrong < n; wrong++)
            for (int64_t far : FAR)
                for (int sides = 0; sides < 3; sides++)
                    for (bool first : {true, false})
                        for (bool localwrong : {false, true}) {
                            std::vector<Host> majority, minority;
                            // Deltas are relative to this host, so when it is the wrong one, the
                            // majority shows up far away and 0 is the outlier.
                            const int64_t centre = localwrong ? (sides == 1 ? far : -far) : 0;
                            // This host takes slot 0 of its own group, which is why that group's
                            // loop starts at 1. With n = 5 and wrong = 2, a right local clock
                            // leaves two majority hosts and two wrong ones.
                            for (int i = localwrong ? 0 : 1; i < n - wrong; i++)
                                majority.push_back({near(centre, SPREAD[i % 8])});
                            for (int i = localwrong ? 1 : 0; i < wrong; i++) {
                                // With both sides in play, odd indices run ahead and even ones
                                // behind.
                                const int64_t sign =
                                    sides == 0 || (sides == 2 && i % 2 == 1) ? 1 : -1;
                                minority.push_back(
                                    {near(localwrong ? sign * far - centre : sign * far,
                                          SPREAD[(i + 3) % 8])});
                            }
                            std::vector<Host> hosts = first ? minority : majority;
                            const std::vector<Host> &rest = first ? majority : minority;
                            hosts.insert(hosts.end(), rest.begin(), rest.end());

                            // Starting with this host's 0 also guarantees that there is a window
                            // to print below.
                            std::vector<int64_t> clocks{0};
                            for (const Host &h : hosts)
                                if (h.delta != DELTA_NONE)
                                    clocks.push_back(h.delta);
                            std::string what = "clocks";
                            for (int64_t c : clocks)
                                what += " " + std::to_string(c);
                            SCOPED_TRACE(what + ", median " + std::to_string(median(clocks)));

                            enroll(hosts);
                            const int64_t r = networkdelta();
                            const std::vector<Window> windows = tightestmajorities(clocks);
                            // Tied windows are equally good, so lying in one of them, ends
                            // included, is enough.
                            EXPECT_TRUE(std::any_of(
                                windows.begin(), windows.end(),
                                [r](const Window &w) { return w.low <= r && r <= w.high; }))
                                << "result " << r << ", tightest majority from " << windows[0].low
                                << " to " << windows[0].high;
                            cases++;
                        }
    // The grid has 16 pairs of n and wrong times 48 variants, 768 in all; a loop that ran empty
    // would otherwise pass unnoticed.
    EXPECT_GT(cases, 500);
}

}  // namespace
