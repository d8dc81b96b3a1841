// The master role: its loop and the synchronisation round.
#include "kairon.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------
// Master loop

namespace {

slave_host *const localhost = &slavetable[0];

constexpr time_t ROUND_INTERVAL = 240;  // seconds between synchronisation rounds
constexpr time_t FIRST_ROUND = 3;       // seconds after becoming master
constexpr time_t WELCOME_WINDOW = 3;    // a SLAVEUP this soon after MASTERUP waits for the round
constexpr int LOOP_HOPS = 10;
constexpr int OUST_ATTEMPTS = 3;

// The loop's state; kept here so that the handlers can move the next round.
time_t roundtime;
int roundcounter;

time_t nowsec()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return t.tv_sec;
}

struct dotted {
    char text[INET_ADDRSTRLEN];
    explicit dotted(const sockaddr_in &a) { inet_ntop(AF_INET, &a.sin_addr, text, sizeof text); }
    operator const char *() const { return text; }
};

// The calendar text of a time, without its line end: it goes into log lines.
struct calendar {
    char text[32]{};
    explicit calendar(time_t t)
    {
        ctime_r(&t, text);
        text[strcspn(text, "\n")] = '\0';
    }
    operator const char *() const { return text; }
};

bool ismastered(const net_entry *n) { return n != nullptr && n->status == MASTER; }

// An empty name marks a free slot of the host table: such a sender is never
// enrolled.
bool nameless(const tsp_message &m) { return m.name[0] == '\0'; }

// What a TSP_TEST asks for: a round at once, with a look for networks to master.
void roundsoon()
{
    if (tracing) {
        trace("\tnets = %d, masters = %d, slaves = %d, ignored = %d\n", nets, masters, slaves,
              ignored);
        netstatus();
    }
    roundtime = 0;
    roundcounter = 3;
}

// Tells a host to quit; true if it acknowledged.
bool sendquit(const sockaddr_in *to, const char *name, int single)
{
    tsp_message m = ownmessage(TSP_QUIT);
    return acksend(&m, to, name, TSP_ACK, nullptr, single) != nullptr;
}

void silencecandidate(net_entry *n)
{
    if (nameless(lastmsg))
        return;
    heardname name(lastmsg);
    sockaddr_in from = lastfrom;
    if (ismastered(n)) {
        roundtime = 0;
        enrollhost(name.text, &from, n);
    }
    if (!sendquit(&from, name.text, 1))
        syslog(LOG_ERR, "election error by %s", name.text);
}

// Makes every other master of n a controlled host of this one.
void oustmasters(net_entry *n)
{
    for (int i = 0; i < OUST_ATTEMPTS; i++) {
        tsp_message m = ownmessage(TSP_RESOLVE);
        if (acksend(&m, &n->dest_addr, nullptr, TSP_MASTERACK, n, 0) == nullptr ||
            nameless(lastmsg))
            break;
        heardname rival(lastmsg);
        slave_host *e = enrollhost(rival.text, &lastfrom, n);
        if (!sendquit(&e->addr, e->name, e->misses))
            syslog(LOG_ERR, "no response from %s to CONFLICT-QUIT", e->name);
    }
    announcemaster(n);
    roundtime = 0;
}

void breakloop(net_entry *n)
{
    if (!ismastered(n) || nameless(lastmsg))
        return;
    heardname origin(lastmsg);
    if (std::strcmp(origin.text, myname()) == 0)
        return;  // our own probe, heard back on a network we master
    slave_host *e = enrollhost(origin.text, &lastfrom, n);
    if (!sendquit(&e->addr, e->name, 1)) {
        syslog(LOG_WARNING, "loop breakage: no reply from %s=%s to QUIT", e->name,
               static_cast<const char *>(dotted(e->addr)));
        drophost(e);
    }
    roundsoon();
}

// Carries out a date change that a believed host asked for, or refuses it
// and sends every controlled host the master's time.
void datechange(tsp_message *m, bool believed, const char *refusal, const char *name,
                const char *newdate)
{
    if (believed) {
        masterdatechange(m);
        roundtime = nowsec() + ROUND_INTERVAL;
        return;
    }
    syslog(LOG_NOTICE, refusal, name, newdate);
    settimeall();
}

void setdate(tsp_message *m)
{
    calendar newdate(m->time.sec);
    heardname name(*m);
    datechange(m, istrusted(name.text, &lastfrom), "attempted date change by %s to %s", name.text,
               newdate);
}

void setdatereq(tsp_message *m, net_entry *n)
{
    if (!ismastered(n))
        return;
    calendar newdate(m->time.sec);
    heardname name(*m);
    slave_host *e = lookuphost(name.text);
    if (e == nullptr) {
        syslog(LOG_ERR, "attempted SET DATEREQ by uncontrolled %s to %s", name.text,
               static_cast<const char *>(newdate));
        return;
    }
    if (m->seq == e->reqseq)
        return;  // a repetition of a request already acted on
    e->reqseq = m->seq;
    datechange(m, e->trusted, "attempted SET DATEREQ by untrusted %s to %s", name.text, newdate);
}

void handle(tsp_message *m)
{
    net_entry *n = lastnet;
    switch (m->type) {
    case TSP_MASTERREQ:
    case TSP_MSITEREQ:
        break;  // readmsg has answered already
    case TSP_SLAVEUP:
        welcomeslave(m);
        break;
    case TSP_ELECTION:
        if (n != nullptr)
            silencecandidate(n);
        break;
    case TSP_CONFLICT:
        if (ismastered(n))
            oustmasters(n);
        break;
    case TSP_RESOLVE:
        // Another master is resolving a conflict: put the round off.
        if (ismastered(n))
            roundtime = nowsec() + ROUND_INTERVAL;
        break;
    case TSP_QUIT:
        handlequit(m);
        break;
    case TSP_TRACEON:
        starttrace();
        break;
    case TSP_TRACEOFF:
        stoptrace("Tracing ended at %s\n");
        break;
    case TSP_MSITE:
        plainsend(TSP_ACK, m->seq, &lastfrom);
        break;
    case TSP_SETDATE:
        setdate(m);
        break;
    case TSP_SETDATEREQ:
        setdatereq(m, n);
        break;
    case TSP_LOOP:
        breakloop(n);
        break;
    case TSP_TEST:
        roundsoon();
        break;
    default:
        if (tracing) {
            trace("garbage message: ");
            tracemsg(m, &lastfrom);
        }
        break;
    }
}

void sendprobes()
{
    for (net_entry *n = nettable; n != nullptr; n = n->next)
        sendloopprobe(n, "master", 170);
}

void remaster()
{
    trace("Looking for nets to re-master\n");
    for (net_entry *n = nettable; n != nullptr; n = n->next) {
        if (n->status == IGNORE || n->status == NOMASTER) {
            seekmaster(n);
            if (n->status == MASTER) {
                announcemaster(n);
                roundcounter = 3;
            }
        }
        if (n->status == MASTER && n->quit_count > 0)
            n->quit_count--;
    }
    if (roundcounter != 0)
        netstatus();
}

void masterround()
{
    roundtime = nowsec() + ROUND_INTERVAL;
    prunetrusted(0);
    roundcounter = (roundcounter + 1) % 4;
    if (roundcounter == 0 && ignored > 0)
        remaster();
    syncround(0);
    sendprobes();
}

}  // namespace

void sendloopprobe(net_entry *n, const char *unit, int where)
{
    tsp_message m = ownmessage(TSP_LOOP);
    m.seq = nextseq++;
    m.hops = LOOP_HOPS;
    tonetorder(&m);
    if (senddatagram(&m, &n->dest_addr) < 0)
        sendfailed(unit, where, &n->dest_addr, errno);
}

[[noreturn]] void masterloop()
{
    syslog(LOG_NOTICE, "This machine is master");
    trace("This machine is master\n");
    dropbaseline("role change");
    for (net_entry *n = nettable; n != nullptr; n = n->next)
        if (n->status == MASTER)
            announcemaster(n);
    roundtime = nowsec() + FIRST_ROUND;
    roundcounter = resigned ? 0 : 3;
    for (;;) {
        time_t left = roundtime - nowsec();
        timeval wait{left > 0 ? left : 0, 0};
        tsp_message *m = readmsg(TSP_ANY, nullptr, &wait, nullptr);
        if (m != nullptr) {
            handle(m);
            continue;
        }
        if (nowsec() >= roundtime)
            masterround();
    }
}

void announcemaster(net_entry *n)
{
    plainsend(TSP_MASTERUP, 0, &n->dest_addr);
    gettimeofday(&n->masterup_time, nullptr);
}

void welcomeslave(tsp_message *msg)
{
    net_entry *n = lastnet;
    if (!ismastered(n) || nameless(*msg))
        return;
    heardname name(*msg);
    slave_host *e = enrollhost(name.text, &lastfrom, n);
    e->reqseq = msg->seq;
    if (tracing)
        tracehosts(0);

    // A host that answered our recent MASTERUP gets its time in the next round.
    time_t now = nowsec();
    if (now >= n->masterup_time.tv_sec && now < n->masterup_time.tv_sec + WELCOME_WINDOW)
        return;

    tsp_message m = ownmessage(TSP_SETTIME);
    timeval t;
    gettimeofday(&t, nullptr);
    m.time = tsp_time{static_cast<int32_t>(t.tv_sec), static_cast<int32_t>(t.tv_usec)};
    if (acksend(&m, &e->addr, e->name, TSP_ACK, nullptr, e->misses) != nullptr) {
        e->needsettime = 0;
        return;
    }
    syslog(LOG_WARNING, "no reply to initial SETTIME from %s", e->name);
    e->misses = 3;  // the next failure in a round removes it
}

void handlequit(tsp_message *msg)
{
    net_entry *n = lastnet;
    if (n == nullptr)
        return;  // readmsg lets a QUIT through only from a known network
    heardname name(*msg);
    sockaddr_in from = lastfrom;
    bool trusted = istrusted(name.text, &from);
    if (n->status != MASTER) {
        if (!trusted) {
            syslog(LOG_NOTICE, "untrusted %s told us QUIT", name.text);
            n->quit_count = 2;
        }
        return;
    }
    if (trusted) {
        n->status = SLAVE;
    } else if (n->quit_count <= 0) {
        syslog(LOG_NOTICE, "untrusted %s told us QUIT", name.text);
        suppress(&from, name.text, n);
        n->quit_count = 1;
        return;
    } else {
        syslog(LOG_NOTICE, "untrusted %s told us QUIT twice", name.text);
        n->quit_count = 2;
        n->status = NOMASTER;
    }
    dropnethosts(n);
    restartrole(2);
}

void masterdatechange(tsp_message *msg)
{
    heardname name(*msg);
    plainsend(TSP_DATEACK, msg->seq, &lastfrom);  // the requester learns at once
    char olddate[32]{};
    std::string_view was = nowtext();
    was = was.substr(0, was.find('\n'));
    std::memcpy(olddate, was.data(), std::min(was.size(), sizeof olddate - 1));

    timeval now;
    gettimeofday(&now, nullptr);
    advancemsgtime(msg, &now);
    timeval want{msg->time.sec, msg->time.usec};
    timeval diff;
    tvsub(&diff, &want, &now);
    if (diff.tv_sec >= -9 && diff.tv_sec <= 9) {
        // Small enough to move the whole network through the normal corrections.
        deltaholdoff = 3;
        syncround(static_cast<long>(diff.tv_sec) * 1000 + (diff.tv_usec + 500) / 1000);
    } else {
        logwtmp("|", "date", "");
        settimeofday(&want, nullptr);
        logwtmp("}", "date", "");
        settimeall();
    }
    syslog(LOG_NOTICE, "date changed by %s from %s", name.text, olddate);
}

// ---------------------------------------------------------------------------
// Synchronisation round

namespace {

// A keyed host (one heard signed) is measured by the exchange, and its clock
// is corrected from nothing else.  When the exchange fails, ICMP still tells
// whether the host is there, so that it is not purged while it answers; but
// that reading, which anyone who sees the requests can forge, moves neither
// the host nor the network: the host gets no correction in this round and
// stays out of the median, as a host without a reading.  The first such round
// in a row is logged.  A failed exchange is tried once more, briefly, before
// that: a slave left out of a round may reach its election timer.  After a
// round without it, the exchange waits as briefly as for a host that missed,
// so that hosts whose exchange is blocked cannot stretch the round much.
// Other hosts are measured by ICMP as designed.  Whether the delta is fine.
int measurehost(slave_host *e, bool &fine)
{
    const long maxwait = e->misses > 0 ? 500 : 3000;
    fine = false;
    if (!e->exchanges)
        return measure(maxwait, 100, e->name, &e->addr);
    if (exchange(e->exchangefails > 0 ? 500 : maxwait, 100, e) == MEASURE_OK ||
        exchange(500, 100, e) == MEASURE_OK) {
        fine = true;
        e->exchangefails = 0;
        e->finedelta = exchangeddelta;
        const int64_t ms =
            (exchangeddelta >= 0 ? exchangeddelta + 500 : exchangeddelta - 500) / 1000;
        measureddelta = static_cast<int32_t>(std::clamp<int64_t>(ms, -DELTA_NONE, DELTA_NONE - 1));
        return MEASURE_OK;
    }
    const int result = measure(maxwait, 100, e->name, &e->addr);
    if (result != MEASURE_OK)
        return result;
    if (e->exchangefails == 0)
        syslog(LOG_WARNING, "%s answers ICMP but not the signed exchange: not corrected", e->name);
    if (e->exchangefails < UINT8_MAX)
        e->exchangefails++;
    trace("%s not corrected from an ICMP reading\n", e->name);
    measureddelta = DELTA_NONE;
    return MEASURE_OK;
}

}  // namespace

void syncround(long correction) { syncroundus(int64_t{correction} * 1000, false); }

void syncroundus(int64_t correction, bool fine)
{
    const rate_mark started = markrate();
    if (slavecount > 0) {
        trace("measurements starting at %s\n", nowtext());
        timeval mark;
        gettimeofday(&mark, nullptr);
        for (slave_host *e = localhost->listnext; e != localhost; e = e->listnext) {
            bool exchanged = false;
            int result = measurehost(e, exchanged);
            e->fine = exchanged ? 1 : 0;
            fine = fine || exchanged;
            if (result == MEASURE_OK) {
                e->delta = measureddelta;
            } else {
                e->delta = DELTA_NONE;
                if (++e->misses > 2) {
                    if (tracing) {
                        trace("purging %s for not answering ICMP\n", e->name);
                        flushtrace();
                    }
                    e = drophost(e);
                }
            }
            // A long round still reacts to a request to start tracing.
            timeval now, spent;
            gettimeofday(&now, nullptr);
            tvsub(&spent, &now, &mark);
            if (spent.tv_sec >= 1) {
                if (tracing)
                    flushtrace();
                timeval nowait{0, 0};
                if (readmsg(TSP_TRACEON, nullptr, &nowait, nullptr) != nullptr)
                    starttrace();
                gettimeofday(&mark, nullptr);
            }
        }
        trace("measurements finished at %s\n", nowtext());
    }
    bool median = false;
    if (!(rolemask & SLAVE)) {
        if (deltaholdoff > 0) {
            deltaholdoff--;
        } else {
            correction = int64_t{networkdelta()} * 1000;
            median = true;
        }
    }
    if (tracing && (correction != 0 || (rolemask & SLAVE))) {
        if (correction % 1000 == 0)
            trace("local correction of %ld ms.\n", static_cast<long>(correction / 1000));
        else
            trace("local correction of %.3f ms.\n", static_cast<double>(correction) / 1000);
    }
    sendcorrectionsus(correction, fine);
    if (rolemask & SLAVE)
        return;  // the slave loop learns from the master's correction
    if (median)
        learnrate(nullptr, static_cast<long>(correction / 1000), started);
    else
        dropbaseline("a date change or time setting");
}
