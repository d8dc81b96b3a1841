// The network-wide correction: an approximate median of the clock differences,
// so that a few hosts with badly wrong clocks cannot drag the network away.
#include "kairon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Close to the coarse median a trusted host may lie this far, an untrusted one
// only half as far.
constexpr long CLOSE_TRUSTED = 18;
constexpr long CLOSE_UNTRUSTED = 8;

// Room for this host and every controlled host; nothing is allocated per host.
std::array<int32_t, NHOSTS> values;
std::array<int32_t, NHOSTS> closevalues;
std::array<int32_t, NHOSTS> scratch;

bool usable(const slave_host &h) { return h.trusted && h.misses == 0 && h.delta != DELTA_NONE; }

bool close(const slave_host &h, long m)
{
    if (h.misses != 0)
        return false;
    long band = h.trusted ? CLOSE_TRUSTED : CLOSE_UNTRUSTED;
    return m - band <= h.delta && h.delta <= m + band;
}

// The estimate as a delta: truncated toward zero, and held within 32 bits,
// where a value at the edge of the range would otherwise round beyond it.
int32_t tomilliseconds(float r)
{
    if (r >= 2147483647.0f)
        return 2147483647;
    if (r <= -2147483648.0f)
        return -2147483647 - 1;
    return static_cast<int32_t>(r);
}

// A range of deltas, both ends included.
struct span {
    int32_t low;
    int32_t high;
};

int64_t distance(int32_t r, const span &s)
{
    if (r < s.low)
        return static_cast<int64_t>(s.low) - r;
    if (r > s.high)
        return static_cast<int64_t>(r) - s.high;
    return 0;
}

// The point nearest to r of the tightest majority of the n values: of all
// sets of more than half of them, those of the smallest range (several, when
// ranges tie).  Every such set holds the median, so a result inside one moves
// no clock of that majority by more than the majority's own spread, however
// far the other clocks are off.  The sets are found without ordering the
// values: for each value as the lower end, the upper end is the k-th smallest
// value not below it, picked out of a scratch copy.
int32_t intomajority(int32_t r, const int32_t *x, int n, span *best)
{
    const int k = n / 2 + 1;
    int64_t bestwidth = INT64_MAX;
    int64_t bestdistance = INT64_MAX;
    for (int i = 0; i < n; i++) {
        int m = 0;
        for (int j = 0; j < n; j++)
            if (x[j] >= x[i])
                scratch[m++] = x[j];
        if (m < k)
            continue;
        std::nth_element(scratch.begin(), scratch.begin() + (k - 1), scratch.begin() + m);
        const span s{x[i], scratch[k - 1]};
        const int64_t width = static_cast<int64_t>(s.high) - s.low;
        const int64_t d = distance(r, s);
        if (width < bestwidth || (width == bestwidth && d < bestdistance)) {
            bestwidth = width;
            bestdistance = d;
            *best = s;
        }
    }
    return std::clamp(r, best->low, best->high);
}

// The two searches over the n values gathered: a coarse one over the trusted
// clocks, a fine one over the clocks close to its result.
int32_t searchmedian(int n)
{
    slave_host *const local = &slavetable[0];
    int64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += values[i];
    long mean = static_cast<long>(sum / n);

    // The step estimate starts as the mean's distance from the local 0.
    float e = static_cast<float>(mean);
    trace("median of %d values starting at %ld is about ", n, mean);
    long m = approxmedian(static_cast<float>(mean), &e, values.data(), n, 10000);

    int nclose = 0;
    if (close(*local, m))
        closevalues[nclose++] = local->delta;
    for (slave_host *h = local->listnext; h != local; h = h->listnext)
        if (close(*h, m))
            closevalues[nclose++] = h->delta;

    if (nclose == 0) {
        trace("nothing close to median %ld\n", m);
        return static_cast<int32_t>(m);
    }
    if (nclose == 1) {
        trace("only value near median is %ld\n", static_cast<long>(closevalues[0]));
        return closevalues[0];
    }
    trace("median of %ld values starting at %ld is ", static_cast<long>(nclose), m);
    return approxmedian(static_cast<float>(m), &e, closevalues.data(), nclose, 1);
}

}  // namespace

int deltavalues;

int32_t networkdelta()
{
    slave_host *const local = &slavetable[0];
    int n = 0;
    values[n++] = 0;  // this host's own clock
    for (slave_host *e = local->listnext; e != local; e = e->listnext)
        if (usable(*e))
            values[n++] = e->delta;
    deltavalues = n;
    if (n == 1)
        return 0;

    // The searches approximate: a coarse result between the median and a
    // value far beyond it, with nothing close to it, would be taken as it
    // stands and move every clock.  It is kept only where the majority of the
    // clocks lies.
    const int32_t m = searchmedian(n);
    span majority{};
    const int32_t r = intomajority(m, values.data(), n, &majority);
    if (r != m)
        trace("median %ld lies outside the majority from %ld to %ld; taking %ld\n",
              static_cast<long>(m), static_cast<long>(majority.low),
              static_cast<long>(majority.high), static_cast<long>(r));
    return r;
}

// Moves the estimate a towards the heavier side, weighing every value by the
// inverse of its distance, until the values balance around it, the bracket
// around the median is narrower than limit, or the estimate stops moving.
int32_t approxmedian(float a, float *eptr, const int32_t *x, int n, unsigned limit)
{
    float e = *eptr;
    if (e < 1)
        e = -e;
    if (e < 1)
        e = 1;

    float lower = -2147483648.0f;
    float upper = 2147483648.0f;
    for (int pass = 1;; pass++) {
        int balance = 0;
        double wsum = 0;
        double wtotal = 0;
        float above = 2147483648.0f;
        float below = -2147483648.0f;
        for (int i = 0; i < n; i++) {
            float v = static_cast<float>(x[i]);
            float d = v - a;
            if (d == 0)
                continue;
            if (d > 0) {
                balance++;
                if (v < above)
                    above = v;
            } else {
                balance--;
                if (v > below)
                    below = v;
                d = -d;
            }
            float w = 1.0f / (d + e);
            wtotal += w;
            wsum += static_cast<double>(x[i]) * w;
        }

        if (static_cast<float>(limit) > upper - lower || wtotal == 0) {
            const int32_t r = tomilliseconds(a);
            trace("%ld in %d passes; early out balance=%d\n", static_cast<long>(r), pass, balance);
            return r;
        }

        auto t = static_cast<float>((wsum / wtotal - a) * 1.5);
        float next;
        if (balance >= 2) {
            lower = a;
            next = t > 0 ? above + t : above;
            if (next > upper)
                next = (a + upper) / 2;
        } else if (balance <= -2) {
            upper = a;
            next = t < 0 ? below + t : below;
            if (next < lower)
                next = (a + lower) / 2;
        } else {
            float r;
            if (n % 2 == 1)
                r = balance == 0  ? (above + below) / 2
                    : balance > 0 ? (a + above) / 2
                                  : (a + below) / 2;
            else
                r = balance == 0 ? a : balance > 0 ? above : below;
            const int32_t result = tomilliseconds(r);
            trace("%ld in %d passes\n", static_cast<long>(result), pass);
            return result;
        }

        // The estimate can also swing between two points for good, each move
        // undoing the last without the bracket closing below the limit: a
        // search that has crossed every value twice over is ended there.
        if (next == a || pass > 2 * n + 64) {
            const int32_t r = tomilliseconds(a);
            trace("%ld in %d passes; force out balance=%d\n", static_cast<long>(r), pass, balance);
            return r;
        }
        e = 1.5f * std::fabs(std::trunc(next - a));
        *eptr = e;
        a = next;
    }
}
