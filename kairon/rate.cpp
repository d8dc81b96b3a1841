// The rate estimator behind -R: pure arithmetic over the corrections a host
// receives, so that its behaviour can be checked against tables of them.
#include "kairon.h"

#include <algorithm>
#include <cmath>

namespace {

// A reading's noise: the master's millisecond stamps and the 5 ms grain of
// the correction, about 2 ms (ms^2).
constexpr double READING_VAR = 4;
// How fast a crystal's rate may wander: about 1 ppm in an hour (ppm^2/s).
constexpr double RATE_WANDER = 3e-4;
// A reading further than this from the prediction (and than GATE standard
// deviations) is not counted.
constexpr double OUTLIER_MS = 10;
constexpr double GATE = 4;
// After this many outliers in a row the estimate no longer describes the
// clock: it starts over from what it knows nothing about.
constexpr int LOST_AFTER = 3;
// A step the same way as one this recent (s) is not taken for a step alone.
constexpr double REPEATED_STEP_S = 3600;
// Longer than this without a correction (s): the phase is not trusted on.
constexpr double MAXGAP = 960;
// Between two counted readings the clock's own phase moves by its rate, at
// most MAXRATE, and a reading taken while a slew runs may be behind it by as
// much as the kernel slews in the interval (500 us a second); beyond both,
// plus OUTLIER_MS of noise, the reading is not drift: the reference moved
// (a master passing on its own correction, a time set) or the reading is
// wild.
constexpr double SLEW_PPM = 500;
// The steering term: at most this many ppm, taking up the offset over about
// two intervals (s), within these bounds.
constexpr double STEER_PPM = 20;
constexpr double MIN_STEER_S = 60, MAX_STEER_S = 960;
constexpr double DEFAULT_INTERVAL = 240;

double bounded(double v, double limit) { return std::clamp(v, -limit, limit); }

}  // namespace

double binmiddle(long correction)
{
    // roundms sends -1..1 as 0, 2..6 as 5, 7..11 as 10 (and the same below
    // zero): the middle of what rounds to 5k is 5k - 1.
    if (correction == 0 || correction % 5 != 0)
        return static_cast<double>(correction);
    return static_cast<double>(correction > 0 ? correction - 1 : correction + 1);
}

const char *rateverdicttext(rate_verdict v)
{
    switch (v) {
    case rate_verdict::start:
        return "first of a baseline";
    case rate_verdict::update:
        return "counted";
    case rate_verdict::outlier:
        return "far from the estimate";
    case rate_verdict::step:
        return "a step: new baseline";
    case rate_verdict::lost:
        return "estimate lost: starting over";
    case rate_verdict::gap:
        return "after a long gap: new baseline";
    case rate_verdict::toolarge:
        return "too large for drift";
    }
    return "?";
}

rate_estimator::rate_estimator(double rate, double sigma)
    : rate_(bounded(rate, MAXRATE)), prr_(sigma * sigma), interval_(DEFAULT_INTERVAL)
{
}

double rate_estimator::sigma() const { return std::sqrt(prr_); }

double rate_estimator::frequency() const { return bounded(-rate_, MAXRATE); }

double rate_estimator::steering() const
{
    if (!have_phase_)
        return frequency();
    const double offset = x_ + undone_ + ahead_;
    const double tau = std::clamp(2 * interval_, MIN_STEER_S, MAX_STEER_S);
    return bounded(frequency() + bounded(-offset * 1000 / tau, STEER_PPM), MAXRATE);
}

void rate_estimator::newbaseline(double widen)
{
    have_phase_ = false;
    pending_ = false;
    outliers_ = 0;
    prr_ = std::min(prr_ + widen * widen, MAXRATE * MAXRATE);
}

void rate_estimator::restart(const rate_sample &s)
{
    have_phase_ = true;
    when_ = s.when;
    undone_ = 0;
    x_ = -s.correction;
    counted_when_ = s.when;
    counted_z_ = x_;
    pxx_ = READING_VAR;
    pxr_ = 0;
    ahead_ = s.ahead;
    pending_ = false;
    outliers_ = 0;
}

// Measured from the last reading counted, not from the estimate, so that a
// wrong rate (a frequency pinned at the bound) cannot make every later
// reading look too large: the clock's own phase then still moves as a
// crystal's does, and the outliers it makes let the estimate start over.
bool rate_estimator::crystallike(double z, double when) const
{
    const double since = when - counted_when_;
    return std::fabs(z - counted_z_) <= (MAXRATE + SLEW_PPM) * since / 1000 + OUTLIER_MS;
}

bool rate_estimator::repeatsstep(double nu, double when) const
{
    return when - laststep_when_ <= REPEATED_STEP_S && (nu > 0) == laststep_up_;
}

rate_verdict rate_estimator::add(const rate_sample &s)
{
    if (!have_phase_) {
        restart(s);
        return rate_verdict::start;
    }
    const double dt = s.when - when_;
    if (dt <= 0 || dt > MAXGAP) {
        restart(s);
        return rate_verdict::gap;
    }
    interval_ = dt;
    // The clock's own phase: the reading less what this host moved it by.
    const double z = -s.correction - (undone_ + s.slewed + s.freq * dt / 1000);
    if (!crystallike(z, s.when)) {
        have_phase_ = false;
        return rate_verdict::toolarge;
    }
    undone_ += s.slewed + s.freq * dt / 1000;

    // Prediction over dt; the phase moves rate ppm, i.e. rate/1000 ms a second.
    const double k = dt / 1000;
    const double xp = x_ + k * rate_;
    const double pxxp = pxx_ + 2 * k * pxr_ + k * k * prr_ + RATE_WANDER * dt * dt * dt / 3 / 1e6;
    const double pxrp = pxr_ + k * prr_ + RATE_WANDER * dt * dt / 2 / 1000;
    const double prrp = prr_ + RATE_WANDER * dt;

    const double nu = z - xp;
    const double spread = pxxp + READING_VAR;
    when_ = s.when;
    if (std::fabs(nu) > std::max(OUTLIER_MS, GATE * std::sqrt(spread))) {
        ++outliers_;
        const bool inline_with_pending =
            pending_ &&
            std::fabs(z - (pending_z_ + rate_ * (s.when - pending_when_) / 1000)) <= OUTLIER_MS;
        if (inline_with_pending) {
            prr_ = prrp;
            if (repeatsstep(nu, s.when)) {
                // Steps the same way, again and again, are a rate that is
                // wrong by as much over the time since the last counted
                // reading: the rate is known no better than that, or every
                // later reading would look like a step and the rate never
                // mend.
                const double asrate = nu * 1000 / (s.when - counted_when_);
                prr_ = std::min(prr_ + asrate * asrate, MAXRATE * MAXRATE);
            }
            laststep_when_ = s.when;
            laststep_up_ = nu > 0;
            restart(s);
            return rate_verdict::step;
        }
        if (outliers_ >= LOST_AFTER) {
            prr_ = MAXRATE * MAXRATE;
            restart(s);
            return rate_verdict::lost;
        }
        pending_ = true;
        pending_when_ = s.when;
        pending_z_ = z;
        x_ = xp;
        pxx_ = pxxp;
        pxr_ = pxrp;
        prr_ = prrp;
        ahead_ = s.ahead;
        return rate_verdict::outlier;
    }

    const double kx = pxxp / spread, kr = pxrp / spread;
    x_ = xp + kx * nu;
    rate_ = bounded(rate_ + kr * nu, MAXRATE);
    pxx_ = (1 - kx) * pxxp;
    pxr_ = (1 - kx) * pxrp;
    prr_ = std::max(prrp - kr * pxrp, 1e-6);
    ahead_ = s.ahead;
    counted_when_ = s.when;
    counted_z_ = z;
    pending_ = false;
    outliers_ = 0;
    return rate_verdict::update;
}
