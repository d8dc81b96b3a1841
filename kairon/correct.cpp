// Corrections sent to the controlled hosts, and the adjustment of the local clock.
#include "kairon.h"

#include <syslog.h>

#include <cerrno>

int deltaholdoff = 0;
int trimshift = 0;
int64_t slewasked = 0;
int64_t slewcut = 0;

namespace {

// A difference this large (ms) is set outright rather than slewed.
constexpr long SETTIME_LIMIT = 10000;
// Below this (µs) a local correction counts as noise and is trimmed.
constexpr long SMALL_CORRECTION = 9000;
constexpr int MAX_TRIMSHIFT = 5;
// A host is dropped once it has failed to answer this often.
constexpr int MAX_MISSES = 2;

slave_host *const localhost = &slavetable[0];

tsp_time wiretime(const timeval &t)
{
    return tsp_time{static_cast<int32_t>(t.tv_sec), static_cast<int32_t>(t.tv_usec)};
}

tsp_message correctionmsg(int type, const timeval &t)
{
    tsp_message msg = ownmessage(type);
    msg.time = wiretime(t);
    return msg;
}

// Counts one more unanswered message; the entry to continue a list walk from.
slave_host *missed(slave_host *e, const char *purgetext)
{
    if (++e->misses <= MAX_MISSES)
        return e;
    if (tracing) {
        trace(purgetext, e->name);
        flushtrace();
    }
    return drophost(e);
}

// A count of µs as a normalised time value.
timeval usectv(int64_t us)
{
    timeval t{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (t.tv_usec < 0) {
        t.tv_sec -= 1;
        t.tv_usec += 1000000;
    }
    return t;
}

// µs as ms, rounded as the slave loop reads a correction.
long millisof(int64_t us)
{
    const timeval t = usectv(us);
    return static_cast<long>(t.tv_sec) * 1000 + (static_cast<long>(t.tv_usec) + 500) / 1000;
}

void slew(const timeval &c, bool trim);

}  // namespace

void sendcorrections(long correction) { sendcorrectionsus(int64_t{correction} * 1000, false); }

// The rule of fine corrections: a host measured by the exchange is sent its
// difference from the network exactly, in µs (no roundms), and when any
// host was, the local clock moves by the correction exactly as well, so that
// master and slaves keep the same reference; hosts measured by ICMP get the
// designed correction in 5 ms steps.
void sendcorrectionsus(int64_t correction, bool fine)
{
    const long correctionms = millisof(correction);
    timeval own;
    if (fine)
        own = usectv(correction);
    else
        roundms(&own, correctionms);
    for (slave_host *e = localhost->listnext; e != localhost; e = e->listnext) {
        if (e->delta == DELTA_NONE)
            continue;
        const long d = correctionms - e->delta;
        const int64_t dfine = correction - e->finedelta;
        const bool big = e->fine ? (dfine >= SETTIME_LIMIT * 1000 || dfine <= -SETTIME_LIMIT * 1000)
                                 : (d >= SETTIME_LIMIT || d <= -SETTIME_LIMIT);
        tsp_message msg;
        if (e->needsettime || big) {
            e->needsettime = 0;
            timeval now;
            gettimeofday(&now, nullptr);
            tvadd(&now, &own);
            msg = correctionmsg(TSP_SETTIME, now);
        } else if (e->fine) {
            msg = correctionmsg(TSP_ADJTIME, usectv(dfine));
        } else {
            timeval adj;
            roundms(&adj, d);
            msg = correctionmsg(TSP_ADJTIME, adj);
        }
        if (acksend(&msg, &e->addr, e->name, TSP_ACK, nullptr, 0) != nullptr)
            continue;
        e->delta = DELTA_NONE;
        syslog(LOG_WARNING, "no reply to time correction from %s", e->name);
        e = missed(e, "purging %s for not answering\n");
    }
    // With -R the rate filter takes out the noise that trimming was for.
    if (fine && ratelearning)
        adjustclockfull(&own);
    else
        adjustclock(&own);
}

void adjustclock(const timeval *c) { slew(*c, true); }
void adjustclockfull(const timeval *c) { slew(*c, false); }

namespace {

void slew(const timeval &c, bool trim)
{
    if (c.tv_sec == 0 && c.tv_usec == 0)
        return;
    if (c.tv_sec < -9 || c.tv_sec > 9) {
        syslog(LOG_WARNING, "clock correction %d sec too large to adjust",
               static_cast<int>(c.tv_sec));
        timeval now;
        gettimeofday(&now, nullptr);
        tvadd(&now, &c);
        if (settimeofday(&now, nullptr) < 0)
            syslog(LOG_ERR, "settimeofday: %m%s", privhint(errno, "CAP_SYS_TIME"));
        return;
    }

    long us = c.tv_sec * 1000000L + c.tv_usec;
    timeval amount = c;
    if (trim && us > -SMALL_CORRECTION && us < SMALL_CORRECTION) {
        // Small corrections are mostly measurement noise: follow them only
        // partly, and less the longer they go on.
        if (trimshift < MAX_TRIMSHIFT)
            trimshift++;
        long trimmed = us >> trimshift;  // arithmetic: rounds toward minus infinity
        trace("trimming delta %ld usec to %ld\n", us, trimmed);
        amount.tv_sec = 0;
        amount.tv_usec = trimmed;
        if (amount.tv_usec < 0) {
            amount.tv_sec = -1;
            amount.tv_usec += 1000000;
        }
    } else if (trim && trimshift > 0) {
        trimshift--;
    }
    timeval cut{};
    if (adjtime(&amount, &cut) < 0) {
        syslog(LOG_ERR, "adjtime: %m%s", privhint(errno, "CAP_SYS_TIME"));
        return;
    }
    slewasked += amount.tv_sec * 1000000L + amount.tv_usec;
    slewcut += cut.tv_sec * 1000000L + cut.tv_usec;
}

}  // namespace

void settimeall()
{
    deltaholdoff = 2;
    for (slave_host *e = localhost->listnext; e != localhost; e = e->listnext) {
        timeval now;
        gettimeofday(&now, nullptr);
        tsp_message msg = correctionmsg(TSP_SETTIME, now);
        if (acksend(&msg, &e->addr, e->name, TSP_ACK, nullptr, e->misses) != nullptr)
            continue;
        syslog(LOG_WARNING, "no reply to SETTIME from %s", e->name);
        e = missed(e, "purging %s for not answering");
    }
}

void advancemsgtime(tsp_message *msg, const timeval *now) { advancetime(msg, &lastrecvtime, now); }

void advancetime(tsp_message *msg, const timeval *from, const timeval *to)
{
    // Summed in 64 bits: a time near the end of the 32-bit range (or garbage
    // from the wire) must not overflow; the field wraps as 32-bit time does.
    int64_t sec = int64_t{msg->time.sec} + (to->tv_sec - from->tv_sec);
    int64_t us = int64_t{to->tv_usec} - from->tv_usec + msg->time.usec;
    sec += us / 1000000;
    us %= 1000000;
    if (us < 0) {
        us += 1000000;
        sec -= 1;
    }
    msg->time.sec = static_cast<int32_t>(static_cast<uint32_t>(sec));
    msg->time.usec = static_cast<int32_t>(us);
}
