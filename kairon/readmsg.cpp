// The receive queue with its automatic acknowledgements, and message printing.
#include "kairon.h"
#include "nodearena.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <list>
#include <new>

tsp_message lastmsg;
sockaddr_in lastfrom;
net_entry *lastnet;
timeval lastrecvtime;
int lastauthed;
int64_t lastkstamp;

namespace {

struct queued {
    tsp_message msg;
    timeval recvtime;
    sockaddr_in from;
    int authed;
    int64_t kstamp;
};

// The arrival that would be the 3040th queued message empties the queue.
constexpr int QUEUEMAX = 3039;

// Messages that arrived while nobody asked for them, oldest first; their
// nodes in a region of their own, returned when the queue drains.
constinit nodearena queuenodes(QUEUEMAX);
using messagequeue = std::list<queued, arenaallocator<queued, queuenodes>>;
messagequeue msgqueue;
int queuelen;

// While the deadline has not passed, no wait is shorter than this.
constexpr long MINWAIT_USEC = 10000;

bool ontonet(in_addr_t addr, const net_entry *n) { return (addr & n->mask) == n->net; }

bool matches(const tsp_message &m, const sockaddr_in &from, int type, const char *name,
             const net_entry *net)
{
    if (type != TSP_ANY && m.type != type)
        return false;
    if (name != nullptr && msgname(m) != std::string_view(name))
        return false;
    return net == nullptr || ontonet(from.sin_addr.s_addr, net);
}

// Types that may come from hosts on no attached network: the operators'
// requests.
bool fromanywhere(int type)
{
    return type == TSP_TRACEON || type == TSP_TRACEOFF || type == TSP_MSITE || type == TSP_TEST ||
           type == TSP_SETDATE;
}

void listqueue()
{
    if (msgqueue.empty())
        return;
    auto it = msgqueue.begin();
    trace("queue:\t");
    tracemsg(&it->msg, &it->from);
    if (++it == msgqueue.end())
        return;
    trace("\t");
    tracemsg(&it->msg, &it->from);
    if (++it == msgqueue.end())
        return;
    // The queue can hold thousands of messages: only the newest is shown.
    trace("\t ...%d skipped\n", queuelen - 3);
    const queued &newest = msgqueue.back();
    trace("\t");
    tracemsg(&newest.msg, &newest.from);
}

void takeentry(messagequeue::iterator it, net_entry *net)
{
    lastmsg = it->msg;
    lastfrom = it->from;
    lastrecvtime = it->recvtime;
    lastauthed = it->authed;
    lastkstamp = it->kstamp;
    lastnet = net != nullptr ? net : netof(lastfrom.sin_addr.s_addr);
    if (tracing) {
        trace("readmsg: found ");
        tracemsg(&lastmsg, &lastfrom);
    }
}

// Takes the oldest queued match, then lets every later entry of the same
// type from the same address replace it, so the newest of them is returned.
tsp_message *takequeued(int type, const char *name, net_entry *net)
{
    auto it = msgqueue.begin();
    while (it != msgqueue.end() && !matches(it->msg, it->from, type, name, net))
        ++it;
    if (it == msgqueue.end())
        return nullptr;
    takeentry(it, net);
    it = msgqueue.erase(it);
    queuelen--;
    while (it != msgqueue.end()) {
        if (it->from.sin_addr.s_addr != lastfrom.sin_addr.s_addr || it->msg.type != lastmsg.type) {
            ++it;
            continue;
        }
        trace("\tdup ");
        takeentry(it, net);
        it = msgqueue.erase(it);
        queuelen--;
    }
    return &lastmsg;
}

void flushqueue()
{
    msgqueue.clear();
    queuelen = 0;
}

void enqueue()
{
    if (++queuelen > QUEUEMAX) {
        trace("readmsg: discarding %d msgs\n", queuelen);
        flushqueue();
        return;
    }
    try {
        msgqueue.push_back(queued{lastmsg, lastrecvtime, lastfrom, lastauthed, lastkstamp});
    } catch (const std::bad_alloc &) {
        // Out of memory: lose this message only; the queue stays as it was.
        queuelen--;
    }
}

void acknowledge()
{
    const int status = lastnet != nullptr ? lastnet->status : NOMASTER;
    if (status == MASTER)
        Masterack();
    else if (status == SLAVE)
        Slaveack();
    else
        Ignoreack();
}

// The time left until the deadline, as the next wait.
timeval remaining(const timeval &deadline)
{
    timeval now, left;
    gettimeofday(&now, nullptr);
    tvsub(&left, &deadline, &now);
    if (left.tv_sec < 0)
        left = timeval{0, 0};
    else if (left.tv_sec == 0 && left.tv_usec < MINWAIT_USEC)
        left = timeval{0, MINWAIT_USEC};
    return left;
}

// A rejected datagram: counted, and an operator's request is told that it
// was refused, so that kaironctl can say why nothing else came.
void reject(int verdict, const tsp_message &msg, const sockaddr_in &from)
{
    countrejection(verdict, from, msg);
    const bool operatorrequest = fromanywhere(msg.type) && from.sin_port != tspport;
    if (operatorrequest && verdict != AUTH_REPLAYED && verdict != AUTH_MISDIRECTED && mayrefuse())
        plainsend(TSP_REFUSE, ntohs(msg.seq), &from);
}

// A keyed host's receive: a datagram counts only with a valid trailer of a
// key it holds and a guard not seen before, or, with -U, without a trailer
// at all (an unkeyed host's).  Date changes must always be signed.
// The kernel's receive time stamp of a datagram, or, where the system gives
// none, the time of day just after the receive.
int64_t receivestamp(msghdr &h)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }
    return nowns();
}

bool receivesigned()
{
    std::array<uint8_t, SIGNEDLEN + 1> in;
    sockaddr_in from{};
    iovec iov{in.data(), in.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
    msghdr h{};
    h.msg_name = &from;
    h.msg_namelen = sizeof from;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    enablestamps();
    const ssize_t n = recvmsg(tspsock, &h, 0);
    if (n < 0) {
        syslog(LOG_ERR, "recvfrom: %m");
        std::exit(1);
    }
    lastkstamp = receivestamp(h);
    if (static_cast<size_t>(n) < sizeof(tsp_message)) {
        trace("readmsg: short message of %zd bytes from %s\n", n, inet_ntoa(from.sin_addr));
        return false;
    }
    tsp_message msg;
    std::memcpy(&msg, in.data(), sizeof msg);
    const int verdict = authenticate(in.data(), static_cast<std::size_t>(n), from);
    const bool unkeyedpeer = verdict == AUTH_UNSIGNED && allowunkeyed && msg.type != TSP_SETDATE;
    if (verdict != AUTH_OK && !unkeyedpeer) {
        reject(verdict, msg, from);
        return false;
    }
    lastmsg = msg;
    lastfrom = from;
    lastauthed = verdict == AUTH_OK;
    return true;
}

// Receives one datagram.  A datagram shorter than a message is dropped
// (false): it must not be completed with bytes of an earlier one.  A longer
// one is cut to the message's size by the receive.
bool receive()
{
    if (keyed())
        return receivesigned();
    tsp_message in;
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    const ssize_t n =
        recvfrom(tspsock, &in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0) {
        syslog(LOG_ERR, "recvfrom: %m");
        std::exit(1);
    }
    if (static_cast<size_t>(n) < sizeof in) {
        trace("readmsg: short message of %zd bytes from %s\n", n, inet_ntoa(from.sin_addr));
        return false;
    }
    lastmsg = in;
    lastfrom = from;
    return true;
}

// What each status answers at once, by received type; other types get nothing.
struct autoreply {
    int type;
    int reply;
};

constexpr autoreply masterreplies[] = {
    {TSP_MASTERREQ, TSP_MASTERACK}, {TSP_RESOLVE, TSP_MASTERACK}, {TSP_QUIT, TSP_ACK},
    {TSP_TRACEON, TSP_ACK},         {TSP_TRACEOFF, TSP_ACK},      {TSP_MSITEREQ, TSP_ACK},
};
constexpr autoreply slavereplies[] = {
    {TSP_ADJTIME, TSP_ACK}, {TSP_SETTIME, TSP_ACK}, {TSP_ACCEPT, TSP_ACK},   {TSP_REFUSE, TSP_ACK},
    {TSP_QUIT, TSP_ACK},    {TSP_TRACEON, TSP_ACK}, {TSP_TRACEOFF, TSP_ACK},
};
constexpr autoreply ignorereplies[] = {
    {TSP_QUIT, TSP_ACK},
    {TSP_TRACEON, TSP_ACK},
    {TSP_TRACEOFF, TSP_ACK},
};

template <std::size_t N>
int replyto(const autoreply (&table)[N], int type)
{
    for (const autoreply &r : table)
        if (r.type == type)
            return r.reply;
    return 0;
}

void autoack(const char *who, int reply)
{
    if (reply == 0) {
        if (tracing) {
            trace("%s: no ack: ", who);
            tracemsg(&lastmsg, &lastfrom);
        }
        return;
    }
    if (tracing) {
        trace("%s: ", who);
        tracemsg(&lastmsg, &lastfrom);
    }
    plainsend(reply, lastmsg.seq, &lastfrom);
}

// A keyed host answers the exchange's request at once, whoever waits for
// what, so that the reply leaves close to its receive stamp; an unsigned
// request or reply (from an unkeyed host let in by -U) is dropped.  True
// when the message was taken here.
bool exchangescreen()
{
    if (lastmsg.type != TSP_TIMEREQ && lastmsg.type != TSP_TIMEREPLY)
        return false;
    if (!lastauthed) {
        if (tracing) {
            trace("readmsg: discard unsigned ");
            tracemsg(&lastmsg, &lastfrom);
        }
        return true;
    }
    if (lastmsg.type != TSP_TIMEREQ)
        return false;
    answerexchange();
    return true;
}

}  // namespace

void Masterack() { autoack("Masterack", replyto(masterreplies, lastmsg.type)); }
void Slaveack() { autoack("Slaveack", replyto(slavereplies, lastmsg.type)); }
void Ignoreack() { autoack("Ignoreack", replyto(ignorereplies, lastmsg.type)); }

tsp_message *readmsg(int type, const char *name, const timeval *wait, net_entry *net)
{
    if (tracing) {
        in_addr netnum{net != nullptr ? net->net : 0};
        trace("readmsg: looking for %s from %s, %s\n", typename_of(type),
              name != nullptr ? name : "ANY", net != nullptr ? inet_ntoa(netnum) : "ANYNET");
        listqueue();
    }
    if (tsp_message *m = takequeued(type, name, net))
        return m;

    timeval deadline;
    gettimeofday(&deadline, nullptr);
    tvadd(&deadline, wait);
    for (;;) {
        const timeval left = remaining(deadline);
        if (tracing) {
            trace("readmsg: wait %d.%6d at %s\n", static_cast<int>(left.tv_sec),
                  static_cast<int>(left.tv_usec), nowtext());
            if (left.tv_sec != 0 && !flushtrace())
                stoptrace("Tracing ended for cause at %s\n");
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(tspsock, &ready);
        timeval timeout = left;
        // Only a keyed host has signal handlers (SIGHUP, SIGTERM, SIGINT),
        // and it takes them only during the wait.
        takesignals();
        const sigset_t *mask = signalswaitmask();
        const timespec span{timeout.tv_sec, timeout.tv_usec * 1000};
        // A failed wait is not reported: the receive below tells.
        const int r = mask == nullptr ? select(tspsock + 1, &ready, nullptr, nullptr, &timeout)
                                      : pselect(tspsock + 1, &ready, nullptr, nullptr, &span, mask);
        if (r == 0)
            return nullptr;
        if (r < 0 && errno == EINTR) {
            takesignals();
            continue;
        }
        if (!receive())
            continue;
        gettimeofday(&lastrecvtime, nullptr);
        tohostorder(&lastmsg);

        if (lastmsg.version > TSP_VERSION) {
            trace("readmsg: version mismatch\n");
            continue;
        }
        lastnet = netof(lastfrom.sin_addr.s_addr);
        if (lastnet == nullptr && !fromanywhere(lastmsg.type)) {
            if (tracing) {
                trace("readmsg: discard null net ");
                tracemsg(&lastmsg, &lastfrom);
            }
            continue;
        }
        // The host hears its own broadcasts.
        if (msgname(lastmsg) == std::string_view(myname()) && !fromanywhere(lastmsg.type) &&
            lastmsg.type != TSP_LOOP) {
            if (tracing) {
                trace("readmsg: discard own ");
                tracemsg(&lastmsg, &lastfrom);
            }
            continue;
        }
        if (keyed() && exchangescreen())
            continue;
        acknowledge();
        if (matches(lastmsg, lastfrom, type, name, net)) {
            if (tracing) {
                trace("readmsg: ");
                tracemsg(&lastmsg, &lastfrom);
            }
            return &lastmsg;
        }
        enqueue();
    }
}

void tracemsg(const tsp_message *msg, const sockaddr_in *addr)
{
    if (!tracing)
        return;
    const char *type = typename_of(msg->type);
    const unsigned seq = msg->seq;
    const char *from = inet_ntoa(addr->sin_addr);
    const int namelen = static_cast<int>(msgname(*msg).size());
    switch (msg->type) {
    case TSP_LOOP:
        trace("%s %d %-6u #%d %-15s %.*s\n", type, msg->version, seq, msg->hops, from, namelen,
              msg->name);
        break;
    case TSP_SETTIME:
    case TSP_SETDATE:
    case TSP_SETDATEREQ: {
        const time_t secs = msg->time.sec;
        char date[32];
        tm local;
        // Month, day and time of day of the calendar text.
        if (localtime_r(&secs, &local) == nullptr || asctime_r(&local, date) == nullptr)
            std::strcpy(date, "??? ??? ?? ??:??:?? ????");
        trace("%s %d %-6u %.15s %-15s %.*s\n", type, msg->version, seq, date + 4, from, namelen,
              msg->name);
        break;
    }
    case TSP_ADJTIME:
        trace("%s %d %-6u (%d,%d) %-15s %.*s\n", type, msg->version, seq, msg->time.sec,
              msg->time.usec, from, namelen, msg->name);
        break;
    default:
        trace("%s %d %-6u %-15s %.*s\n", type, msg->version, seq, from, namelen, msg->name);
        break;
    }
}
