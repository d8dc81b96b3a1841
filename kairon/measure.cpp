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
constexpr int MIN_REPLY_LEN = 40;    // IPv4 header included
constexpr int MAX_TRIALS = 10;
constexpr int ENOUGH_REPLIES = 5;
constexpr long FAST_RTT_MS = 8;      // a round trip this short needs no second look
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

struct request {
    unsigned char bytes[REQUEST_LEN];

    void setu16(int at, uint16_t v) { std::memcpy(bytes + at, &v, 2); }
    uint16_t getu16(int at) const
    {
        uint16_t v;
        std::memcpy(&v, bytes + at, 2);
        return v;
    }
};

} // namespace

int measure(long maxwait, long trialwait, const char *name, const sockaddr_in *addr)
{
    int result = MEASURE_NOREPLY;
    int err = 0;   // the error of the system call that ended the measurement
    int trials = 0;
    measureddelta = DELTA_NONE;
    long minout = NO_MIN, minin = NO_MIN;

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = addr->sin_addr;

    request req{};
    const uint16_t ident = static_cast<uint16_t>(getpid());
    uint16_t seq = icmpseqbase;

    [&] {
        if (icmpsock < 0) {
            icmpsock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (icmpsock < 0) {
                err = errno;
                syslog(LOG_ERR, "opening raw socket: %m");
                return;
            }
        }

        // Answers that came too late for an earlier measurement.
        unsigned char buf[1024];
        while (readable(timeval{0, 0})) {
            if (recv(icmpsock, buf, sizeof buf, 0) < 0) {
                err = errno;
                return;
            }
        }

        req.bytes[0] = ICMP_TSREQUEST;
        req.bytes[1] = 0;
        req.setu16(4, ident);

        timeval deadline = timeofday();
        timeval span, slot;
        roundms(&span, maxwait);
        roundms(&slot, trialwait);
        tvadd(&deadline, &span);
        int replies = 0;

        timeval now;
        do {
            now = timeofday();
            timeval next;
            if (trials < MAX_TRIALS) {
                trials++;
                uint32_t orig = htonl(static_cast<uint32_t>(stampof(now)));
                std::memcpy(req.bytes + 8, &orig, 4);
                req.setu16(6, seq);
                req.setu16(2, 0);
                req.setu16(2, inetchecksum(req.bytes, REQUEST_LEN));
                if (sendto(icmpsock, req.bytes, REQUEST_LEN, 0, reinterpret_cast<sockaddr *>(&dest),
                           sizeof dest) < 0) {
                    err = errno;
                    if (result == MEASURE_NOREPLY)
                        result = MEASURE_SENDFAIL;
                    return;
                }
                seq++;
                next = now;
                tvadd(&next, &slot);
            } else {
                next = deadline;
            }

            while (replies < trials) {
                timeval remaining;
                tvsub(&remaining, &next, &now);
                bool ready = readable(remaining);
                now = timeofday();
                if (!ready)
                    break;
                sockaddr_in from{};
                socklen_t fromlen = sizeof from;
                ssize_t n = recvfrom(icmpsock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                                     &fromlen);
                if (n < 0) {
                    err = errno;
                    return;
                }
                // Only the reply to one of this measurement's requests counts;
                // the header length is checked too, so that nothing is read
                // beyond what arrived.
                if (n < MIN_REPLY_LEN || from.sin_addr.s_addr != dest.sin_addr.s_addr)
                    continue;
                int hlen = (buf[0] & 0x0f) * 4;
                if (hlen < 20 || n < hlen + 20)
                    continue;
                const unsigned char *icmp = buf + hlen;
                uint16_t rident, rseq;
                std::memcpy(&rident, icmp + 4, 2);
                std::memcpy(&rseq, icmp + 6, 2);
                if (icmp[0] != ICMP_TSREPLY || rident != ident)
                    continue;
                if (!(icmpseqbase <= rseq && rseq < seq))
                    continue;

                long recvstamp = stampof(now);
                long orig = getbe32(icmp + 8);
                uint32_t rcvdraw = getbe32(icmp + 12);
                long xmit = getbe32(icmp + 16);
                if (recvstamp - orig < 0)
                    continue;
                replies++;
                if (static_cast<int32_t>(rcvdraw) < 0) {
                    // Not milliseconds since midnight UT: nothing to compare with.
                    result = MEASURE_NONSTD;
                    return;
                }
                result = MEASURE_OK;
                long rcvd = static_cast<long>(rcvdraw);
                long back = unwrap(recvstamp - xmit);
                long out = unwrap(rcvd - orig);
                if (recvstamp - orig <= FAST_RTT_MS) {
                    measureddelta = static_cast<int32_t>((out - back) / 2);
                    return;
                }
                minin = std::min(minin, back);
                minout = std::min(minout, out);
                measureddelta = static_cast<int32_t>((minout - minin) / 2);
            }
        } while (before(now, deadline) && replies < ENOUGH_REPLIES);
    }();

    icmpseqbase = static_cast<uint16_t>(icmpseqbase + MAX_TRIALS);
    if (result == MEASURE_OK) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
        trace("measured delta %4d, %d trials to %-15s %s\n", measureddelta, trials, dotted, name);
        return result;
    }
    if (err != 0) {
        errno = err;
        syslog(LOG_ERR, "measure %s: %m", name);
    } else {
        syslog(LOG_ERR, "measure: %s did not respond", name);
    }
    if (tracing) {
        trace("measure: %s failed after %d trials\n", name, trials);
        flushtrace();
    }
    return result;
}
