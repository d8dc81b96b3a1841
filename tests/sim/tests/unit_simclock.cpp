// The simulated clock's arithmetic: rate error, frequency, slews and steps.
#include "simclock.h"

#include <gtest/gtest.h>

using sim::clockmodel;
using sim::NS_PER_S;

namespace {

// The ppm value is scaled by PPM_UNITS and truncated to an integer, and every field not set here
// keeps its default.
clockmodel at(int64_t start, double ppm = 0, bool instant = false)
{
    clockmodel c;
    c.base_clock = start;
    c.drift = static_cast<int64_t>(ppm * sim::PPM_UNITS);
    c.instant = instant;
    return c;
}

}  // namespace

TEST(SimClock, RunsAtItsRateError)
{
    // Each ppm gains 1000 ns per second, so 100 ppm over 1000 s gives 100000000 ns. The comparison
    // is exact, with no allowance for rounding.
    struct {
        double ppm;
        int64_t after_s;
        int64_t gained_ns;
    } cases[] = {{0, 1000, 0},
                 {100, 1000, 100000000},
                 {-50, 3600, -180000000},
                 {500, 86400, 43200000000},
                 {-500, 86400, -43200000000}};
    for (auto c : cases) {
        clockmodel m = at(0, c.ppm);
        EXPECT_EQ(m.read(c.after_s * NS_PER_S), c.after_s * NS_PER_S + c.gained_ns) << c.ppm;
    }
}

TEST(SimClock, FrequencyAddsToTheRateErrorAndIsBounded)
{
    clockmodel m = at(0, 20);
    // Cancels the 20 ppm rate error, so the reading equals true time.
    m.setfreq(0, -20 * sim::PPM_UNITS);
    EXPECT_EQ(m.read(1000 * NS_PER_S), 1000 * NS_PER_S);
    m.setfreq(1000 * NS_PER_S, 900 * sim::PPM_UNITS);
    EXPECT_EQ(m.freq, sim::MAX_FREQ);
    // Replaces the upper limit at the same instant, so that limit ran for no time and adds nothing
    // to the reading below.
    m.setfreq(1000 * NS_PER_S, -900 * sim::PPM_UNITS);
    EXPECT_EQ(m.freq, -sim::MAX_FREQ);
    // 20 - 500 ppm over the next 1000 s.
    EXPECT_EQ(m.read(2000 * NS_PER_S), 2000 * NS_PER_S - 480000000);
}

TEST(SimClock, SlewRunsAt500MicrosecondsPerSecond)
{
    clockmodel m = at(0);
    EXPECT_EQ(m.adjust(0, 1000000000), 0);  // one second
    EXPECT_EQ(m.read(1000 * NS_PER_S), 1000 * NS_PER_S + 500000000);
    EXPECT_EQ(m.pending(1000 * NS_PER_S), 500000000);
    // The second half second takes another 1000 s, so the slew ends at 2000 s and its full second
    // stays in the reading.
    EXPECT_EQ(m.read(3000 * NS_PER_S), 3001 * NS_PER_S);
    EXPECT_EQ(m.pending(3000 * NS_PER_S), 0);
    // A new slew replaces the pending one and returns what was left of it.
    clockmodel n = at(0);
    n.adjust(0, -200000000);
    // 100 s at 500 us/s has applied 50 ms of the 200, leaving -150 ms to return. The applied part
    // stays in the reading.
    EXPECT_EQ(n.adjust(100 * NS_PER_S, 50000000), -150000000);
    EXPECT_EQ(n.read(100 * NS_PER_S), 100 * NS_PER_S - 50000000);
}

TEST(SimClock, InstantSlewAppliesAtOnceAndMovesTheMonotonicClock)
{
    clockmodel m = at(0, 0, true);
    int64_t mono = m.mono(5 * NS_PER_S);
    EXPECT_EQ(m.adjust(5 * NS_PER_S, -300000000), 0);
    EXPECT_EQ(m.read(5 * NS_PER_S), 5 * NS_PER_S - 300000000);
    EXPECT_EQ(m.mono(5 * NS_PER_S), mono - 300000000);
}

TEST(SimClock, StepEndsTheSlewAndLeavesTheMonotonicClock)
{
    clockmodel m = at(0);
    m.adjust(0, 1000000000);
    int64_t mono = m.mono(10 * NS_PER_S);
    m.step(10 * NS_PER_S, 500 * NS_PER_S);
    EXPECT_EQ(m.read(10 * NS_PER_S), 500 * NS_PER_S);
    EXPECT_EQ(m.pending(10 * NS_PER_S), 0);
    EXPECT_EQ(m.mono(10 * NS_PER_S), mono);
    // A slew that survived the step would add 5 ms over these 10 s.
    EXPECT_EQ(m.read(20 * NS_PER_S), 510 * NS_PER_S);
}

TEST(SimClock, WhenFindsTheFirstTrueTimeOfAReading)
{
    for (double ppm : {0.0, 37.5, -499.9}) {
        // The 2 s slew lasts 4000 s, beyond every target; the -7 ms one ends after 14 s, between
        // the targets.
        for (int64_t slew : {int64_t{0}, int64_t{2000000000}, int64_t{-7000000}}) {
            clockmodel m = at(123456789, ppm);
            m.adjust(0, slew);
            for (int64_t target : {int64_t{123456789}, int64_t{200000000000}, int64_t{987654321}}) {
                int64_t t = m.when(target, 0);
                EXPECT_GE(m.read(t), target);
                // The clock never runs backwards here, so a lower reading 1 ns earlier proves t is
                // the first. At 0 there is no earlier time to try.
                if (t > 0) {
                    EXPECT_LT(m.read(t - 1), target);
                }
            }
        }
    }
}
