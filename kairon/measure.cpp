// Clock-difference measurement with ICMP timestamps, and the time-value helpers.
#include "kairon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int32_t measureddelta = DELTA_NONE;
uint16_t icmpseqbase = 0;

void roundms(timeval *out, long ms)
{
    long r = ms >= 0 ? ((ms + 3) / 5) * 5 : -(((-ms) + 3) / 5) * 5;
    out->tv_sec = r / 1000;
    out->tv_usec = (r - out->tv_sec * 1000) * 1000;
    if (out->tv_usec < 0) {
        out->tv_usec += 1000000;
        out->tv_sec -= 1;
    }
}

static void normalise(timeval *t)
{
    if (t->tv_usec > 999999) {
        t->tv_sec += 1;
        t->tv_usec -= 1000000;
    }
    if (t->tv_usec < 0) {
        t->tv_sec -= 1;
        t->tv_usec += 1000000;
    }
}

void tvadd(timeval *a, const timeval *b)
{
    a->tv_sec += b->tv_sec;
    a->tv_usec += b->tv_usec;
    normalise(a);
}

void tvsub(timeval *result, const timeval *a, const timeval *b)
{
    result->tv_sec = a->tv_sec - b->tv_sec;
    result->tv_usec = a->tv_usec - b->tv_usec;
    normalise(result);
}

// ---------------------------------------------------------------------------
// Measurement

namespace {

constexpr int ICMP_TSREQUEST = 13;
constexpr int ICMP_TSREPLY = 14;
constexpr int REQUEST_LEN = 40;
constexpr int MIN_REPLY_LEN = 40;  // IPv4 header included
constexpr int MAX_TRIALS = 10;
constexpr int ENOUGH_REPLIES = 5;
constexpr long FAST_RTT_MS = 8;  // a round trip this short needs no second look
constexpr long DAY_MS = 86400000;
constexpr long HALF_DAY_MS = DAY_MS / 2;
constexpr int32_t NO_MIN = 2147483647;

// Milliseconds since midnight UT, the unit of ICMP timestamps.
long stampof(const timeval &t)
{
    return static_cast<long>(t.tv_sec % 86400) * 1000 + static_cast<long>(t.tv_usec / 1000);
}

uint32_t getbe32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// Undoes a midnight that fell between two stamps.
long unwrap(long d)
{
    if (d < -HALF_DAY_MS)
        return d + DAY_MS;
    if (d > HALF_DAY_MS)
        return d - DAY_MS;
    return d;
}

bool before(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

timeval timeofday()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return t;
}

// Waits up to `wait` for the raw socket; true if something can be read.
bool readable(timeval wait)
{
    if (wait.tv_sec < 0)
        wait = timeval{0, 0};
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(icmpsock, &fds);
    return select(icmpsock + 1, &fds, nullptr, nullptr, &wait) > 0;
}

// One measurement of one host: its request, the replies counted so far and
// the smallest one-way differences seen.
class measurement {
public:
    explicit measurement(const sockaddr_in *addr)
        : ident(static_cast<uint16_t>(getpid())), seq(icmpseqbase)
    {
        dest.sin_family = AF_INET;
        dest.sin_addr = addr->sin_addr;
    }

    // Runs the exchanges; the result code.  err is the error of the system
    // call that ended it, if one did.
    int run(long maxwait, long trialwait)
    {
        if (!opensocket() || !drain())
            return result;
        prepare();
        timeval deadline = timeofday(), span;
        roundms(&span, maxwait);
        roundms(&slot, trialwait);
        tvadd(&deadline, &span);

        timeval now;
        do {
            now = timeofday();
            timeval next = deadline;
            if (trials < MAX_TRIALS) {
                if (!sendrequest(now))
                    return result;
                next = now;
                tvadd(&next, &slot);
            }
            if (awaitreplies(next, now))
                return result;
        } while (before(now, deadline) && replies < ENOUGH_REPLIES);
        return result;
    }

    int err = 0;
    int trials = 0;

private:
    bool opensocket()
    {
        if (icmpsock >= 0)
            return true;
        icmpsock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (icmpsock >= 0)
            return true;
        err = errno;
        syslog(LOG_ERR, "opening raw socket: %m%s", privhint(err, "CAP_NET_RAW"));
        return false;
    }

    // Throws away answers that came too late for an earlier measurement.
    bool drain()
    {
        while (readable(timeval{0, 0})) {
            if (recv(icmpsock, buf, sizeof buf, 0) < 0) {
                err = errno;
                return false;
            }
        }
        return true;
    }

    void prepare()
    {
        std::memset(req, 0, sizeof req);
        req[0] = ICMP_TSREQUEST;
        std::memcpy(req + 4, &ident, 2);
    }

    bool sendrequest(const timeval &now)
    {
        trials++;
        uint32_t orig = htonl(static_cast<uint32_t>(stampof(now)));
        std::memcpy(req + 8, &orig, 4);
        std::memcpy(req + 6, &seq, 2);
        std::memset(req + 2, 0, 2);
        uint16_t sum = inetchecksum(req, REQUEST_LEN);
        std::memcpy(req + 2, &sum, 2);
        if (sendto(icmpsock, req, REQUEST_LEN, 0, reinterpret_cast<const sockaddr *>(&dest),
                   sizeof dest) < 0) {
            err = errno;
            if (result == MEASURE_NOREPLY)
                result = MEASURE_SENDFAIL;
            return false;
        }
        seq++;
        return true;
    }

    // Takes replies until every request sent is answered or `next` comes;
    // true when the measurement is over.
    bool awaitreplies(const timeval &next, timeval &now)
    {
        while (replies < trials) {
            timeval remaining;
            tvsub(&remaining, &next, &now);
            bool ready = readable(remaining);
            now = timeofday();
            if (!ready)
                return false;
            sockaddr_in from{};
            socklen_t fromlen = sizeof from;
            ssize_t n = recvfrom(icmpsock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                                 &fromlen);
            if (n < 0) {
                err = errno;
                return true;
            }
            if (from.sin_addr.s_addr != dest.sin_addr.s_addr)
                continue;
            const unsigned char *icmp = ourreply(n);
            if (icmp != nullptr && take(icmp, now))
                return true;
        }
        return false;
    }

    // The ICMP part of a timestamp reply to one of this measurement's
    // requests, or none.  The header length is checked too, so that nothing
    // is read beyond what arrived.
    const unsigned char *ourreply(ssize_t n) const
    {
        if (n < MIN_REPLY_LEN)
            return nullptr;
        int hlen = (buf[0] & 0x0f) * 4;
        if (hlen < 20 || n < hlen + 20)
            return nullptr;
        const unsigned char *icmp = buf + hlen;
        uint16_t rident, rseq;
        std::memcpy(&rident, icmp + 4, 2);
        std::memcpy(&rseq, icmp + 6, 2);
        if (icmp[0] != ICMP_TSREPLY || rident != ident)
            return nullptr;
        if (!(icmpseqbase <= rseq && rseq < seq))
            return nullptr;
        return icmp;
    }

    // Counts one reply; true when the measurement is over.
    bool take(const unsigned char *icmp, const timeval &now)
    {
        long recvstamp = stampof(now);
        long orig = getbe32(icmp + 8);
        uint32_t rcvdraw = getbe32(icmp + 12);
        long xmit = getbe32(icmp + 16);
        long rtt = recvstamp - orig;
        if (rtt < 0)
            return false;
        replies++;
        if (static_cast<int32_t>(rcvdraw) < 0) {
            // Not milliseconds since midnight UT: nothing to compare with.
            result = MEASURE_NONSTD;
            return true;
        }
        result = MEASURE_OK;
        long back = unwrap(recvstamp - xmit);
        long out = unwrap(static_cast<long>(rcvdraw) - orig);
        if (rtt <= FAST_RTT_MS) {
            measureddelta = static_cast<int32_t>((out - back) / 2);
            return true;
        }
        // A slow exchange: the fastest way out and the fastest way back seen.
        minin = std::min(minin, back);
        minout = std::min(minout, out);
        measureddelta = static_cast<int32_t>((minout - minin) / 2);
        return false;
    }

    int result = MEASURE_NOREPLY;
    sockaddr_in dest{};
    const uint16_t ident;
    uint16_t seq;  // of the next request
    unsigned char req[REQUEST_LEN];
    unsigned char buf[1024];
    timeval slot{};
    int replies = 0;
    long minout = NO_MIN, minin = NO_MIN;
};

}  // namespace

int measure(long maxwait, long trialwait, const char *name, const sockaddr_in *addr)
{
    measureddelta = DELTA_NONE;
    measurement m(addr);
    int result = m.run(maxwait, trialwait);

    icmpseqbase = static_cast<uint16_t>(icmpseqbase + MAX_TRIALS);
    if (result == MEASURE_OK) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
        trace("measured delta %4d, %d trials to %-15s %s\n", measureddelta, m.trials, dotted, name);
        return result;
    }
    if (m.err != 0) {
        errno = m.err;
        syslog(LOG_ERR, "measure %s: %m", name);
    } else {
        syslog(LOG_ERR, "measure: %s did not respond", name);
    }
    if (tracing) {
        trace("measure: %s failed after %d trials\n", name, m.trials);
        flushtrace();
    }
    return result;
}
