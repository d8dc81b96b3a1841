// A simulated host's clock: a piecewise-linear function of the true time.
//
// The clock runs at (1 + rate) times the true rate, where rate is the host's
// own rate error plus the frequency set through adjtimex, both in the
// kernel's units (ppm * 2^16).  A pending adjtime slew is consumed at 500 us
// per second, on top of that rate, as Linux does.  Steps move the clock but
// not its monotonic twin.  Everything is integer arithmetic on nanoseconds,
// so that a run is a function of its inputs alone.
#pragma once

#include <cstdint>

namespace sim {

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t PPM_UNITS = 65536;           // kernel frequency units per ppm
constexpr int64_t MAX_FREQ = 500 * PPM_UNITS;  // the kernel's bound on the frequency
constexpr __int128 RATE_SCALE =
    static_cast<__int128>(PPM_UNITS) * 1000000;  // units for a rate of 1
constexpr int64_t SLEW_DIV = 2000;               // 500 us per s: 1 ns per 2000 ns

inline __int128 floordiv(__int128 a, __int128 b)
{
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

struct clockmodel {
    int64_t base_true = 0;   // true time of the last rebase
    int64_t base_clock = 0;  // the clock's reading then
    int64_t wallmono = 0;    // clock minus monotonic clock: moved by steps only
    int64_t drift = 0;       // the host's own rate error, kernel units
    int64_t freq = 0;        // adjtimex frequency, kernel units, within +-MAX_FREQ
    int64_t slew = 0;        // slew pending at base_true, ns
    bool instant = false;    // adjtime applies at once instead of slewing

    int64_t rate() const { return drift + freq; }

    int64_t slewapplied(int64_t elapsed) const
    {
        if (slew == 0 || elapsed <= 0)
            return 0;
        int64_t most = elapsed / SLEW_DIV;
        if (slew > 0)
            return slew < most ? slew : most;
        return -slew < most ? slew : -most;
    }

    // The clock at true time t (t >= base_true).
    int64_t read(int64_t t) const
    {
        int64_t e = t - base_true;
        __int128 adv = e + floordiv(static_cast<__int128>(e) * rate(), RATE_SCALE);
        return base_clock + static_cast<int64_t>(adv) + slewapplied(e);
    }

    int64_t mono(int64_t t) const { return read(t) - wallmono; }

    // The slew still to come at true time t.
    int64_t pending(int64_t t) const { return slew - slewapplied(t - base_true); }

    // Makes t the new base: every change of rate or slew starts from there.
    void rebase(int64_t t)
    {
        int64_t c = read(t);
        slew = pending(t);
        base_clock = c;
        base_true = t;
    }

    // The earliest true time, not before `from`, at which the clock reads at
    // least `target`.
    int64_t when(int64_t target, int64_t from) const
    {
        if (read(from) >= target)
            return from;
        // The clock runs at least half as fast as true time.
        int64_t lo = from, hi = from + 2 * (target - read(from)) + 2;
        while (read(hi) < target)
            hi += hi - from;
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            if (read(mid) >= target)
                hi = mid;
            else
                lo = mid;
        }
        return hi;
    }

    int64_t whenmono(int64_t target, int64_t from) const { return when(target + wallmono, from); }

    // adjtime: replaces the pending slew; returns what was left of it (ns).
    int64_t adjust(int64_t t, int64_t delta)
    {
        rebase(t);
        int64_t old = slew;
        if (instant) {
            base_clock += delta;  // the monotonic clock moves with it, as with a slew
            slew = 0;
            return 0;
        }
        slew = delta;
        return old;
    }

    // A step to `to`; it ends a pending slew, as the kernel's does.
    void step(int64_t t, int64_t to)
    {
        rebase(t);
        wallmono += to - base_clock;
        base_clock = to;
        slew = 0;
    }

    void setfreq(int64_t t, int64_t f)
    {
        rebase(t);
        freq = f > MAX_FREQ ? MAX_FREQ : (f < -MAX_FREQ ? -MAX_FREQ : f);
    }

    void setdrift(int64_t t, int64_t d)
    {
        rebase(t);
        drift = d;
    }
};

}  // namespace sim
