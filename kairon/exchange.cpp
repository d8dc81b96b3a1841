// The timestamp exchange of keyed hosts: a master measures a keyed slave's
// offset in microseconds over the service socket instead of with ICMP's
// milliseconds.  Each trial has four time stamps: the master's send time t1,
// the slave's receive stamp t2 and send time t3, the master's receive stamp
// t4; the receive stamps are the kernel's (SO_TIMESTAMPNS) where the system
// gives them, so that the time a datagram waits in a busy daemon counts in
// neither direction.  The trial with the least delay (t4 - t1) - (t3 - t2)
// gives the offset ((t2 - t1) + (t3 - t4)) / 2.  Both messages are signed
// (readmsg accepts them only with a valid trailer).
#include "kairon.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <syslog.h>

#include <array>
#include <cerrno>
#include <ctime>

int64_t exchangeddelta;
uint16_t exchangeseqbase;

namespace {

constexpr int64_t NS = 1000000000;
constexpr int MAX_TRIALS = 10;  // as many as the ICMP measurement
constexpr int ENOUGH_REPLIES = 5;
// A trial this fast bounds the offset's error to half of it: no need for more.
constexpr int64_t FAST_DELAY_NS = 100000;
// A correction is fine when it comes from the master that asked this host for
// the exchange this long ago at most: two rounds and their slack.
constexpr int64_t FINE_WINDOW_NS = 600 * NS;
constexpr uint32_t MAX_TURNAROUND = 0xffffffff;

// The master whose exchange this host answered last, and when (ns).
in_addr_t askedby;
int64_t askedat = -1;

int64_t tvns(const timeval &t) { return int64_t{t.tv_sec} * NS + int64_t{t.tv_usec} * 1000; }

timeval nstv(int64_t ns)
{
    timeval t{static_cast<time_t>(ns / NS), static_cast<suseconds_t>((ns % NS) / 1000)};
    if (t.tv_usec < 0) {
        t.tv_sec -= 1;
        t.tv_usec += 1000000;
    }
    return t;
}

uint32_t getbe32(const char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

void putbe32(char *p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

// One exchange with one host: the send times of its requests and the best
// trial so far.
class trialset {
public:
    explicit trialset(const slave_host *e) : host(e), base(exchangeseqbase) {}

    int run(long maxwait, long trialwait)
    {
        timeval span, slot;
        roundms(&span, maxwait);
        roundms(&slot, trialwait);
        const int64_t deadline = nowns() + tvns(span);
        int64_t now;
        do {
            now = nowns();
            int64_t next = deadline;
            const bool sending = trials < MAX_TRIALS;
            if (sending) {
                if (!sendrequest())
                    return result();
                next = now + tvns(slot);
            } else if (replies > 0) {
                break;  // what is still out is lost, or later than what is in hand
            }
            if (awaitreplies(next, sending))
                break;
            now = nowns();
        } while (now < deadline && replies < ENOUGH_REPLIES);
        return result();
    }

    int trials = 0;
    int replies = 0;
    int64_t bestdelay = -1;

private:
    int result() const { return bestdelay >= 0 ? MEASURE_OK : MEASURE_NOREPLY; }

    bool sendrequest()
    {
        tsp_message m = ownmessage(TSP_TIMEREQ);
        m.seq = static_cast<uint16_t>(base + trials);
        sent[static_cast<std::size_t>(trials)] = nowns();
        const timeval t1 = nstv(sent[static_cast<std::size_t>(trials)]);
        m.time = tsp_time{static_cast<int32_t>(t1.tv_sec), static_cast<int32_t>(t1.tv_usec)};
        tonetorder(&m);
        trials++;
        if (sendsigned(&m, &host->addr) < 0) {
            sendfailed("exchange", 1, &host->addr, errno);
            return false;
        }
        return true;
    }

    // Takes replies until `next` comes, or the request just sent is answered
    // (after the last one: until any is); true when a trial was fast enough
    // to end the exchange.  An earlier request still unanswered does not
    // hold up the next one: its reply is lost, or so late that its delay
    // could not be the least; it is still taken if it comes while a later
    // one is awaited.
    bool awaitreplies(int64_t next, bool justsent)
    {
        while (justsent ? !answered[static_cast<std::size_t>(trials - 1)] : replies == 0) {
            const int64_t left = next - nowns();
            if (left <= 0)
                return false;
            const timeval wait = nstv(left);
            const tsp_message *r = readmsg(TSP_TIMEREPLY, host->name, &wait, nullptr);
            if (r == nullptr)
                return false;
            if (take(*r))
                return true;
        }
        return false;
    }

    // One reply; true when its delay is small enough to stop.
    bool take(const tsp_message &r)
    {
        const auto trial = static_cast<uint16_t>(r.seq - base);
        if (trial >= trials || lastfrom.sin_addr.s_addr != host->addr.sin_addr.s_addr ||
            r.time.usec < 0 || r.time.usec >= NS)
            return false;  // a late answer to an earlier exchange, or garbage
        if (answered[trial])
            return false;  // a duplicate
        const int64_t t1 = sent[trial];
        const int64_t t2 = int64_t{r.time.sec} * NS + r.time.usec;
        const int64_t t3 = t2 + getbe32(r.name + EXCHANGE_TURNAROUND);
        const int64_t t4 = lastkstamp;
        const int64_t delay = (t4 - t1) - (t3 - t2);
        if (t4 < t1 || delay < 0)
            return false;
        answered[trial] = true;
        replies++;
        if (bestdelay < 0 || delay < bestdelay) {
            bestdelay = delay;
            const int64_t offset = ((t2 - t1) + (t3 - t4)) / 2;
            exchangeddelta = (offset >= 0 ? offset + 500 : offset - 500) / 1000;
        }
        return delay <= FAST_DELAY_NS;
    }

    const slave_host *host;
    const uint16_t base;
    std::array<int64_t, MAX_TRIALS> sent{};
    std::array<bool, MAX_TRIALS> answered{};
};

}  // namespace

int64_t nowns()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * NS + t.tv_nsec;
}

void enablestamps()
{
    static int stamped = -1;
    if (stamped == tspsock)
        return;
    stamped = tspsock;
    const int on = 1;
    // Without the option readmsg takes the time of day after the receive.
    if (setsockopt(tspsock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0)
        trace("exchange: no receive time stamps: %d\n", errno);
}

void answerexchange()
{
    if (std::strlen(myname()) >= EXCHANGE_NAMELEN)
        return;  // the reply has no room for the name: the master falls back to ICMP
    tsp_message m = ownmessage(TSP_TIMEREPLY);
    m.seq = lastmsg.seq;
    const int64_t t2 = lastkstamp;
    m.time = tsp_time{static_cast<int32_t>(t2 / NS), static_cast<int32_t>(t2 % NS)};
    const sockaddr_in to = lastfrom;
    askedby = to.sin_addr.s_addr;
    // The turnaround is taken last, just before signing and sending.
    const int64_t turnaround = nowns() - t2;
    putbe32(m.name + EXCHANGE_TURNAROUND, turnaround < 0 ? 0
                                          : turnaround > MAX_TURNAROUND
                                              ? MAX_TURNAROUND
                                              : static_cast<uint32_t>(turnaround));
    askedat = t2;
    tonetorder(&m);
    if (sendsigned(&m, &to) < 0)
        sendfailed("exchange", 2, &to, errno);
}

int exchange(long maxwait, long trialwait, const slave_host *e)
{
    exchangeddelta = 0;
    trialset t(e);
    const int result = t.run(maxwait, trialwait);
    exchangeseqbase = static_cast<uint16_t>(exchangeseqbase + MAX_TRIALS);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &e->addr.sin_addr, dotted, sizeof dotted);
    if (result == MEASURE_OK)
        trace("exchanged delta %lld us, delay %lld us, %d trials to %-15s %s\n",
              static_cast<long long>(exchangeddelta), static_cast<long long>(t.bestdelay / 1000),
              t.trials, dotted, e->name);
    else
        trace("exchange: %s did not answer after %d trials\n", e->name, t.trials);
    return result;
}

bool finefrom(const sockaddr_in &from)
{
    return askedat >= 0 && from.sin_addr.s_addr == askedby && nowns() - askedat < FINE_WINDOW_NS;
}
