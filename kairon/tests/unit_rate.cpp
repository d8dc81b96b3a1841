// The rate estimator behind -R, fed with sequences of corrections such as a
// master sends: from a clock of known drift, through the millisecond grain of
// the measurement and the 5 ms grain of the correction, with the steps, gaps,
// changes of master and wild readings that are not drift.
#include "kairon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The master's side and the slave's clock, written from the protocol's
// rules: the measured difference in whole milliseconds, the correction sent
// rounded to 5 ms, and the slave's slew trimmed while corrections stay small.
class Clock {
public:
    Clock(double drift, double offset) : drift_(drift), offset_(offset) {}

    // dt seconds pass at the drift plus the frequency set (ppm).
    void run(double dt, double freq) { offset_ += (drift_ + freq) * dt / 1000; }
    void step(double ms) { offset_ += ms; }
    void setdrift(double ppm) { drift_ = ppm; }
    double offset() const { return offset_; }

    // The master's correction: minus the measured difference, whole
    // milliseconds off by up to noise, rounded to 5 ms.
    long correction(int noise)
    {
        long delta = std::lround(offset_) + noise;
        long want = -delta;
        return want >= 0 ? (want + 3) / 5 * 5 : -((-want + 3) / 5 * 5);
    }

    // The slave's slew for a correction; the ms it moved the clock by.
    double apply(long ms)
    {
        if (ms == 0)
            return 0;
        long us = ms * 1000;
        long slewed = us;
        if (us > -9000 && us < 9000) {
            shift_ = shift_ < 5 ? shift_ + 1 : 5;
            slewed = us >> shift_;
        } else if (shift_ > 0) {
            --shift_;
        }
        offset_ += static_cast<double>(slewed) / 1000;
        return static_cast<double>(slewed) / 1000;
    }

private:
    double drift_;
    double offset_;
    int shift_ = 0;
};

// A repeatable pattern of -1, 0 and +1 ms.
class Noise {
public:
    explicit Noise(bool on) : on_(on) {}
    int next()
    {
        if (!on_)
            return 0;
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state_ >> 33) % 3) - 1;
    }

private:
    bool on_;
    uint64_t state_ = 12345;
};

struct Event {
    int round;
    enum { step, drift, newmaster, gap, wild } what;
    double value;  // ms of a step or a wild reading, ppm of a new drift, s of a gap
};

struct Case {
    const char *what;
    double drift;     // ppm of the clock against its reference
    double interval;  // s between corrections
    int rounds;
    bool noise;
    bool closed;  // the frequency found is set, as the daemon sets it
    std::vector<Event> events;
    double start = 0, startsigma = MAXRATE;      // what the estimator starts from
    double settle;                               // the rate it must end at
    double bound;                                // within this, over the last rounds
    int from;                                    // ... from this round on
    rate_verdict expect = rate_verdict::update;  // a verdict that must appear
};

const Case cases[] = {
    {"steady +80 ppm, 4 minutes", 80, 240, 40, false, false, {}, 0, MAXRATE, 80, 2, 10},
    {"steady -80 ppm, set as found", -80, 240, 40, false, true, {}, 0, MAXRATE, -80, 2, 10},
    {"steady +80 ppm, 60 s rounds, set as found",
     80,
     60,
     40,
     false,
     true,
     {},
     0,
     MAXRATE,
     80,
     5,
     15},
    {"-37.5 ppm, +-1 ms of noise", -37.5, 240, 60, true, true, {}, 0, MAXRATE, -37.5, 3, 20},
    {"+12 ppm, +-1 ms of noise, 60 s rounds", 12, 60, 80, true, true, {}, 0, MAXRATE, 12, 6, 30},
    {"no drift: zeros keep the rate at zero", 0, 240, 30, true, true, {}, 0, MAXRATE, 0, 2, 5},
    {"a step of 40 ms in the middle",
     50,
     240,
     50,
     true,
     true,
     {{25, Event::step, 40}},
     0,
     MAXRATE,
     50,
     3,
     12,
     rate_verdict::step},
    {"a step of 2 s in the middle",
     50,
     240,
     50,
     true,
     true,
     {{25, Event::step, 2000}},
     0,
     MAXRATE,
     50,
     3,
     12,
     rate_verdict::toolarge},
    {"a new master running 30 ppm apart",
     20,
     240,
     60,
     true,
     true,
     {{20, Event::newmaster, 50}},
     0,
     MAXRATE,
     50,
     3,
     35},
    {"the rate changes by 10 ppm under the same master",
     20,
     240,
     80,
     true,
     true,
     {{20, Event::drift, 30}},
     0,
     MAXRATE,
     30,
     4,
     45},
    {"two hours without corrections",
     80,
     240,
     50,
     true,
     true,
     {{20, Event::gap, 7200}},
     0,
     MAXRATE,
     80,
     3,
     12,
     rate_verdict::gap},
    {"a wild reading of +3 s",
     80,
     240,
     40,
     true,
     true,
     {{20, Event::wild, 3000}},
     0,
     MAXRATE,
     80,
     3,
     10,
     rate_verdict::toolarge},
    {"a wild reading of -30 ms",
     80,
     240,
     40,
     true,
     true,
     {{20, Event::wild, -30}},
     0,
     MAXRATE,
     80,
     3,
     10,
     rate_verdict::outlier},
    {"a saved rate that is far off",
     -80,
     240,
     60,
     true,
     true,
     {},
     500,
     10,
     -80,
     3,
     25,
     rate_verdict::lost},
    // Known far too well and 37 ppm off: a round's reading falls 9 ms from
    // the prediction, the next twice that, the third in line with it: a
    // "step" every few rounds, which must not hide the rate's error for
    // hours.
    {"a rate 37 ppm off, known to 1.7 ppm",
     -20,
     240,
     40,
     true,
     true,
     {},
     17,
     1.7,
     -20,
     3,
     12,
     rate_verdict::step},
    {"beyond what the kernel can correct",
     700,
     240,
     30,
     false,
     true,
     {},
     0,
     MAXRATE,
     MAXRATE,
     0.001,
     10},
};

struct Outcome {
    std::vector<double> rates;  // after each round
    std::vector<rate_verdict> verdicts;
    double offset;  // the clock's, at the end
};

Outcome run(const Case &c)
{
    Clock clock(c.drift, 0);
    Noise noise(c.noise);
    rate_estimator est(c.start, c.startsigma);
    Outcome r;
    double when = 1000, freq = 0, slewed = 0;
    for (int round = 1; round <= c.rounds; ++round) {
        double dt = c.interval;
        bool wild = false;
        double wildms = 0;
        for (const Event &e : c.events) {
            if (e.round != round)
                continue;
            if (e.what == Event::gap)
                dt += e.value;
            if (e.what == Event::step)
                clock.step(e.value);
            if (e.what == Event::drift)
                clock.setdrift(e.value);
            if (e.what == Event::newmaster) {
                clock.setdrift(e.value);
                clock.step(25);
                est.newbaseline(5);
            }
            if (e.what == Event::wild) {
                wild = true;
                wildms = e.value;
            }
        }
        clock.run(dt, freq);
        when += dt;
        long corr = clock.correction(noise.next());
        if (wild)
            corr = -std::lround(wildms);
        // The slave follows even a wrong reading; the plant's slew ends before
        // the next correction, as a kernel's slew of a few ms does.
        double ahead = clock.apply(corr);
        r.verdicts.push_back(est.add({when, binmiddle(corr), slewed, ahead, freq}));
        slewed = ahead;
        if (c.closed)
            freq = est.steering();
        r.rates.push_back(est.rate());
    }
    r.offset = clock.offset();
    return r;
}

class Sequences : public ::testing::TestWithParam<Case> {};

TEST_P(Sequences, SettlesToTheDriftAndStaysThere)
{
    const Case &c = GetParam();
    Outcome r = run(c);
    for (int round = c.from; round <= c.rounds; ++round) {
        double rate = r.rates[static_cast<std::size_t>(round - 1)];
        EXPECT_NEAR(rate, c.settle, c.bound) << "round " << round;
        EXPECT_LE(std::fabs(rate), MAXRATE);
    }
    bool seen = false;
    for (rate_verdict v : r.verdicts)
        seen = seen || v == c.expect;
    EXPECT_TRUE(seen) << "no verdict \"" << rateverdicttext(c.expect) << "\"";
    if (c.closed && std::fabs(c.drift) <= MAXRATE) {
        // Steered, the clock ends near its reference, not merely at its rate.
        EXPECT_LT(std::fabs(r.offset), 5) << "offset at the end";
    }
}

INSTANTIATE_TEST_SUITE_P(Rate, Sequences, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A few noisy rounds right after the start must not throw the rate about:
// what the first readings of a baseline show moves it only as far as they
// can be trusted.
TEST(Rate, EarlyReadingsMoveTheRateOnlyAsFarAsTheyAreTrusted)
{
    rate_estimator est(-80, 3);  // a well-known rate, as after a restart
    est.add({0, -1, 0, 0, 80});
    // Two readings that, taken at face value, say the rate is 40 ppm off.
    est.add({60, binmiddle(5), 0, 0, 80});
    est.add({120, binmiddle(5), 0, 0, 80});
    EXPECT_NEAR(est.rate(), -80, 8);
}

TEST(Rate, ANewBaselineKeepsTheRateAndForgetsThePhase)
{
    rate_estimator est;
    Clock clock(60, 0);
    double when = 0, freq = 0, slewed = 0;
    for (int i = 0; i < 30; ++i) {
        clock.run(240, freq);
        when += 240;
        long corr = clock.correction(0);
        double ahead = clock.apply(corr);
        est.add({when, binmiddle(corr), slewed, ahead, freq});
        slewed = ahead;
        freq = est.steering();
    }
    ASSERT_NEAR(est.rate(), 60, 3);
    double learned = est.rate();
    est.newbaseline();
    EXPECT_FALSE(est.started());
    EXPECT_EQ(est.rate(), learned);
    EXPECT_EQ(est.frequency(), -learned);
    EXPECT_EQ(est.steering(), est.frequency()) << "no steering without a phase";
    EXPECT_EQ(est.add({when + 240, 500, slewed, 500, freq}), rate_verdict::start);
    EXPECT_EQ(est.rate(), learned);
}

// A slew longer than the interval is cut short by the next correction; what
// it had done by then counts, what it had not does not.
TEST(Rate, ASlewCutShortCountsAsFarAsItWent)
{
    rate_estimator est(0, 5);
    // 95 ms ahead; slewed at 0.5 ms a second, 50 ms of it are done 100 s on.
    EXPECT_EQ(est.add({0, -95, 0, -95, 0}), rate_verdict::start);
    EXPECT_EQ(est.add({100, -45, -50, -45, 0}), rate_verdict::update);
    EXPECT_NEAR(est.rate(), 0, 0.5);
    EXPECT_EQ(est.add({340, 0, -45, 0, 0}), rate_verdict::update);
    EXPECT_NEAR(est.rate(), 0, 0.5);
}

TEST(Rate, SteeringIsBoundedAndTakesUpTheOffsetLeftOver)
{
    rate_estimator est(0, 1);
    // 5 ms asked, 2.5 ms applied: 1.5 ms left of the middle of the bin, 4 ms.
    est.add({0, binmiddle(5), 0, 2.5, 0});
    EXPECT_GT(est.steering(), 0);
    EXPECT_LE(est.steering(), 20);
    rate_estimator far(0, 1);
    far.add({0, 90, 0, 0, 0});
    EXPECT_EQ(far.steering(), 20) << "at most 20 ppm";
    rate_estimator edge(-495, 1);
    edge.add({0, 90, 0, 0, 0});
    EXPECT_EQ(edge.steering(), MAXRATE);
}

// A slave of a submaster, from its trace: a time setting, then two
// corrections 27 s apart, the second carrying the submaster's own move of
// some 60 ms.  Counted, it said -500 ppm, and the frequency went to the
// bound.  No crystal moves 60 ms in 27 s: it is not counted.
TEST(Rate, AReadingNoCrystalCanMakeSetsNoFrequency)
{
    struct Reading {
        double when, correction, slewed, ahead, freq;
        rate_verdict verdict;
    };
    const Reading trace[] = {
        {0, -11.645, 0, -11.645, 0, rate_verdict::start},
        {27, 48.114, -11.645, 48.114, 0, rate_verdict::toolarge},
        {267, 20.0, 48.114, 20.0, 0, rate_verdict::start},
        {507, 10.0, 20.0, 10.0, 0, rate_verdict::update},
    };
    rate_estimator est;
    for (const Reading &r : trace) {
        const rate_verdict v = est.add({r.when, r.correction, r.slewed, r.ahead, r.freq});
        EXPECT_STREQ(rateverdicttext(v), rateverdicttext(r.verdict)) << "at " << r.when << " s";
        EXPECT_LT(std::fabs(est.steering()), 100) << "at " << r.when << " s";
    }
}

// The clock of a host whose frequency sits at the bound, wrongly: a kernel
// slews at 500 us a second, which the frequency and the drift outrun, so
// the corrections grow round by round.  The estimate must come back from
// the bound and the clock to its master, not be held there by every
// correction looking too large.
TEST(Rate, AFrequencyPinnedAtTheBoundComesBack)
{
    constexpr double drift = 96;      // ppm
    constexpr double slewrate = 0.5;  // ms a second
    rate_estimator est(-MAXRATE, 103);
    double offset = 296, pending = 0, freq = est.frequency(), when = 0, slewed = 0;
    ASSERT_EQ(freq, MAXRATE);
    for (int round = 0; round < 90; ++round) {
        const double correction = -offset;  // measured to the us
        pending = correction;               // adjtime replaces what was left
        est.add({when, correction, slewed, pending, freq});
        freq = est.steering();
        // 240 s at the drift and the frequency, with the slew running.
        const double slew = std::clamp(pending, -slewrate * 240, slewrate * 240);
        pending -= slew;
        offset += (drift + freq) * 240 / 1000 + slew;
        slewed = slew;
        when += 240;
    }
    EXPECT_NEAR(est.frequency(), -drift, 2);
    EXPECT_LT(std::fabs(offset), 1) << "ms off its master after 6 h";
}

TEST(Rate, BinMiddle)
{
    const std::pair<long, double> cases[] = {{0, 0},    {5, 4},         {10, 9}, {-5, -4},
                                             {-10, -9}, {-9995, -9994}, {7, 7},  {-3, -3}};
    for (auto [corr, mid] : cases)
        EXPECT_EQ(binmiddle(corr), mid) << corr;
}

}  // namespace
