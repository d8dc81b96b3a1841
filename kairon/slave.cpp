// The slave loop, its tracking of the master, date changes and submaster duties.
//
// One loop serves a plain slave, a submaster (slave on upnet, master of other
// networks) and a host that has no slave network yet.  All waiting happens in
// readmsg; the loop leaves only through restartrole().
#include "kairon.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <syslog.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

namespace {

time_t nowsec()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

timeval nowtv()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// A correction carried in a message, in milliseconds, the microseconds
// rounded to the nearest millisecond.
long millis(const timeval &t)
{
    return static_cast<long>(t.tv_sec) * 1000 + (static_cast<long>(t.tv_usec) + 500) / 1000;
}

long millis(const tsp_time &t)
{
    return static_cast<long>(t.sec) * 1000 + (static_cast<long>(t.usec) + 500) / 1000;
}

// The calendar text of a message's time, line end included, like ctime.
struct datetext {
    char s[64];
};

datetext calendar(int32_t sec)
{
    datetext d{};
    time_t t = sec;
    if (ctime_r(&t, d.s) == nullptr)
        std::snprintf(d.s, sizeof d.s, "%ld\n", static_cast<long>(sec));
    return d;
}

// The loop's state: made afresh at every entry, lost at every restart.
struct slavestate {
    time_t election_due = 0;
    time_t netsearch_due = 0;
    time_t loopcheck_due = 0;
    time_t quick_election = 0;
    time_t accept_until = 0;
    std::optional<in_addr_t> accepted_candidate;
    time_t adjtime_watch = 0;
    uint16_t last_seq = 0;
    tsp_message out{};
};

slavestate st;

// An outgoing message of this host: every byte not set is zero.
tsp_message &fillout(int type)
{
    st.out = ownmessage(type);
    return st.out;
}

void tracewith(const char *prefix)
{
    if (!tracing)
        return;
    trace("%s", prefix);
    tracemsg(&lastmsg, &lastfrom);
}

void refreshtimers(time_t now)
{
    st.election_due = now + delay2;
    st.quick_election = now + 3;
}

// ---------------------------------------------------------------------------
// Master tracking

char master_name[HOSTNAMELEN];
net_entry *master_net;
int master_mask;

}  // namespace

void recordmaster(const tsp_message *msg)
{
    if (upnet == nullptr)
        return;
    std::string_view name = msgname(*msg);
    if (upnet == master_net && name == master_name && rolemask == master_mask)
        return;
    std::memset(master_name, 0, sizeof master_name);
    std::memcpy(master_name, name.data(), name.size());
    master_net = upnet;
    master_mask = rolemask;
    if (rolemask & MASTER) {
        syslog(LOG_NOTICE, "submaster to %s", master_name);
        trace("submaster to %s\n", master_name);
    } else {
        syslog(LOG_NOTICE, "slave to %s", master_name);
        trace("slave to %s\n", master_name);
    }
}

void forgetmaster() { master_net = nullptr; }

void delayreply()
{
    timeval wait{0, static_cast<suseconds_t>(replydelay)};
    select(0, nullptr, nullptr, nullptr, &wait);
}

// ---------------------------------------------------------------------------
// Date changes

namespace {

// Passes a date change up to the master of upnet and, once that master has
// taken it up, confirms it to whoever asked.
void forwarddate(tsp_message *msg, const char *newdate)
{
    if (upnet == nullptr)
        return;
    const sockaddr_in requester = lastfrom;
    const uint16_t seq = msg->seq;
    const heardname who(*msg);
    syslog(LOG_INFO, "forwarding date change by %s to %s", who.text, newdate);
    const timeval now = nowtv();
    advancemsgtime(msg, &now);

    tsp_message req = ownmessage(TSP_SETDATEREQ);
    req.time = msg->time;
    if (acksend(&req, &upnet->dest_addr, nullptr, TSP_DATEACK, upnet, 0) != nullptr)
        plainsend(TSP_DATEACK, seq, &requester);
}

void setdate(tsp_message *msg)
{
    const datetext newdate = calendar(msg->time.sec);
    forwarddate(msg, newdate.s);
}

void setdatereq(tsp_message *msg)
{
    if (lastnet == nullptr || lastnet->status != MASTER)
        return;
    const datetext newdate = calendar(msg->time.sec);
    const heardname who(*msg);
    slave_host *e = lookuphost(who.text);
    if (e == nullptr) {
        syslog(LOG_WARNING, "DATEREQ from uncontrolled machine");
        return;
    }
    if (!e->trusted) {
        syslog(LOG_WARNING, "attempted date change by untrusted %s to %s", e->name, newdate.s);
        settimeall();
        return;
    }
    forwarddate(msg, newdate.s);
}

// ---------------------------------------------------------------------------
// Submaster duties

void looknets()
{
    trace("Looking for nets to master\n");
    if (!mastercapable || ignored <= 0)
        return;
    for (net_entry *n = nettable; n != nullptr; n = n->next) {
        if (n->status == IGNORE || n->status == NOMASTER) {
            seekmaster(n);
            if (n->status == MASTER)
                announcemaster(n);
        }
        if (n->status == MASTER && n->quit_count > 0)
            n->quit_count -= 1;
    }
    // A network on which seekmaster found a master goes back to IGNORE, so
    // that upnet stays the only slave network.
    takenet(upnet);
    netstatus();
}

void probeloops()
{
    trace("Looking for loops\n");
    for (net_entry *n = nettable; n != nullptr; n = n->next) {
        if (n->status != MASTER)
            continue;
        sendloopprobe(n, "slave", 161);
    }
}

enum class oustvariant { conflict, masterloop, slaveloop };

// Makes every other host that answers as master of n quit, at most three
// times over.
void oustmasters(net_entry *n, oustvariant variant)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        fillout(TSP_RESOLVE);
        const tsp_message *answer = acksend(&st.out, &n->dest_addr, nullptr, TSP_MASTERACK, n, 0);
        if (answer == nullptr)
            break;
        const heardname answername(*answer);
        if (answername.empty())
            break;  // no host to enroll or to tell: the table takes "" for a free slot

        slave_host *e = nullptr;
        sockaddr_in target{};
        char targetname[HOSTNAMELEN]{};
        int single = 1;
        if (variant == oustvariant::slaveloop) {
            target = lastfrom;
            std::memcpy(targetname, answername.text, sizeof targetname);
        } else {
            e = enrollhost(answername.text, &lastfrom, n);
            target = e->addr;
            std::memcpy(targetname, e->name, sizeof targetname);
            targetname[HOSTNAMELEN - 1] = '\0';
            single = e->misses != 0;
        }

        fillout(TSP_QUIT);
        const bool acked =
            acksend(&st.out, &target, targetname, TSP_ACK, nullptr, single) != nullptr;
        switch (variant) {
        case oustvariant::conflict:
            if (!acked) {
                syslog(LOG_WARNING, "conflict error: no reply from %s to QUIT", targetname);
                drophost(e);
            }
            break;
        case oustvariant::masterloop:
            if (!acked) {
                syslog(LOG_ERR, "no reply from %s to master LOOP-QUIT", targetname);
                drophost(e);
            }
            break;
        case oustvariant::slaveloop:
            if (!acked)
                syslog(LOG_ERR, "no reply from %s to slave LOOP-QUIT", targetname);
            else
                st.election_due = 0;
            break;
        }
    }
    if (variant == oustvariant::conflict)
        announcemaster(n);
    else
        st.loopcheck_due = nowsec() + 3;
}

// Sends a probe of another host on to every network that this host masters.
void forwardloop(const tsp_message &probe)
{
    if (probe.hops <= 0)
        return;
    tsp_message fwd = probe;
    fwd.hops = static_cast<int8_t>(probe.hops - 1);
    tonetorder(&fwd);
    for (net_entry *n = nettable; n != nullptr; n = n->next) {
        if (n->status != MASTER)
            continue;
        if (senddatagram(&fwd, &n->dest_addr) < 0)
            sendfailed("slave", 576, &n->dest_addr, errno);
    }
}

void handleloop(const tsp_message msg)
{
    if (!(rolemask & MASTER) || lastnet == nullptr)
        return;
    if (lastnet->status == SLAVE) {
        if (msgname(msg) == myname())
            oustmasters(lastnet, oustvariant::slaveloop);
        else
            forwardloop(msg);
        return;
    }
    if (lastnet->status == MASTER) {
        if (lastfrom.sin_addr.s_addr == lastnet->my_addr) {
            trace("discarding forwarded LOOP\n");
            return;
        }
        oustmasters(lastnet, oustvariant::masterloop);
    }
}

void resolveconflict()
{
    if (lastnet == nullptr || lastnet->status != MASTER)
        return;
    oustmasters(lastnet, oustvariant::conflict);
}

// A candidate on a network that this host masters is told to quit.
void quitcandidate(const tsp_message msg)
{
    const heardname who(msg);
    if (who.empty())
        return;  // no host to enroll: the table takes "" for a free slot
    slave_host *e = enrollhost(who.text, &lastfrom, lastnet);
    fillout(TSP_QUIT);
    if (acksend(&st.out, &e->addr, e->name, TSP_ACK, nullptr, e->misses != 0) == nullptr) {
        syslog(LOG_ERR, "no reply from %s to ELECTION-QUIT", e->name);
        drophost(e);
    }
}

// ---------------------------------------------------------------------------
// The slave loop's handlers

void adjtimemsg(const tsp_message msg)
{
    if (lastnet != upnet)
        return;
    const heardname who(msg);
    if (!istrusted(who.text, &lastfrom)) {
        syslog(LOG_NOTICE, "attempted time adjustment by %s", who.text);
        suppress(&lastfrom, who.text, lastnet);
        return;
    }
    const time_t t = nowsec();
    // After a long silence of the master (and for the first adjustment after
    // entry) the next loop probe comes about twice as soon.
    if (st.adjtime_watch < t)
        st.loopcheck_due = st.loopcheck_due - 1 - (st.loopcheck_due - t) / 2;
    recordmaster(&msg);
    if (msg.seq != st.last_seq) {
        st.last_seq = msg.seq;
        const rate_mark heard = markrate();
        if (keyed() && lastauthed && finefrom(lastfrom)) {
            // From the master that measured this host by the exchange: the
            // correction is exact to the µs.
            const int64_t us = int64_t{msg.time.sec} * 1000000 + msg.time.usec;
            syncroundus(us, true);
            learnratefine(who.text, static_cast<double>(us) / 1000, heard);
        } else {
            syncround(millis(msg.time));
            learnrate(who.text, millis(msg.time), heard);
        }
    }
    const time_t now = nowsec();
    refreshtimers(now);
    st.adjtime_watch = now + 480;
}

void settimemsg(tsp_message msg)
{
    if (lastnet != upnet || msg.seq == st.last_seq)
        return;
    st.last_seq = msg.seq;

    const timeval t = nowtv();
    advancemsgtime(&msg, &t);
    char old[64];
    std::snprintf(old, sizeof old, "%s", nowtext());
    const datetext newdate = calendar(msg.time.sec);
    const heardname who(msg);

    if (!istrusted(who.text, &lastfrom)) {
        syslog(LOG_NOTICE, "attempted time setting by untrusted %s to %s", who.text, newdate.s);
        suppress(&lastfrom, who.text, lastnet);
        return;
    }
    recordmaster(&msg);

    const timeval target{msg.time.sec, msg.time.usec};
    timeval d;
    tvsub(&d, &target, &t);
    if (d.tv_sec >= -9 && d.tv_sec <= 9) {
        syncround(millis(d));
    } else {
        logwtmp("|", "date", "");
        settimeofday(&target, nullptr);
        logwtmp("}", "date", "");
        syslog(LOG_NOTICE, "date changed by %s from %s", who.text, old);
        if (rolemask & MASTER)
            settimeall();
    }
    dropbaseline("time set");
    const time_t now = nowsec();
    refreshtimers(now);
    st.loopcheck_due = now + (st.loopcheck_due - t.tv_sec) / 2 - 1;
}

void masterupmsg(const tsp_message msg)
{
    if (upnet != nullptr && lastnet != upnet)
        return;
    const heardname who(msg);
    if (!istrusted(who.text, &lastfrom)) {
        suppress(&lastfrom, who.text, lastnet);
        if (st.election_due > st.quick_election)
            st.election_due = st.quick_election;
        return;
    }
    const sockaddr_in master = lastfrom;
    // Following this master makes its network the slave network.  A host
    // that found no master there before still has NOMASTER (or IGNORE) on
    // it, and would neither acknowledge nor admit the master's corrections.
    if (lastnet->status == NOMASTER || lastnet->status == IGNORE)
        lastnet->status = SLAVE;
    takenet(lastnet);
    recordmaster(&msg);
    netstatus();
    delayreply();
    plainsend(TSP_SLAVEUP, 0, &master);
    refreshtimers(nowsec());
    st.accept_until = 0;
}

void electionmsg(const tsp_message msg)
{
    const time_t now = nowsec();
    refreshtimers(now);
    st.last_seq = 0;

    const heardname who(msg);
    const sockaddr_in candidate = lastfrom;
    int answer;
    if (!istrusted(who.text, &lastfrom)) {
        syslog(LOG_NOTICE, "suppress election of %s", who.text);
        answer = TSP_QUIT;
        st.election_due = st.quick_election;
    } else if (st.accepted_candidate != candidate.sin_addr.s_addr && now < st.accept_until) {
        answer = TSP_REFUSE;
    } else {
        st.accepted_candidate = candidate.sin_addr.s_addr;
        st.accept_until = now + 30;
        answer = TSP_ACCEPT;
    }
    fillout(answer);
    delayreply();
    if (acksend(&st.out, &candidate, who.text, TSP_ACK, nullptr, 0) == nullptr)
        syslog(LOG_WARNING, "no answer from candidate %s\n", who.text);
}

// Tells an asker which host is the master of this host's slave network.
void msitemsg()
{
    if (upnet == nullptr)
        return;
    const sockaddr_in asker = lastfrom;
    fillout(TSP_MSITEREQ);
    const tsp_message *answer = acksend(&st.out, &upnet->dest_addr, nullptr, TSP_ACK, upnet, 0);
    if (answer == nullptr)
        return;
    const heardname mastername(*answer);
    if (!istrusted(mastername.text, &lastfrom))
        return;
    recordmaster(answer);
    // The request is already in network byte order and keeps its seq; only
    // the type and the name change, neither of which is converted.
    st.out.type = TSP_ACK;
    setmsgname(st.out, mastername.text);
    if (senddatagram(&st.out, &asker) < 0)
        sendfailed("slave", 508, &asker, errno);
}

bool admitted(int type)
{
    switch (type) {
    case TSP_TRACEON:
    case TSP_TRACEOFF:
    case TSP_MSITE:
    case TSP_TEST:
    case TSP_SETDATE:
        return true;
    case TSP_MASTERUP:
        return lastnet != nullptr;
    default:
        return lastnet != nullptr && (lastnet->status == SLAVE || lastnet->status == MASTER);
    }
}

void dispatch()
{
    switch (lastmsg.type) {
    case TSP_ADJTIME:
        adjtimemsg(lastmsg);
        break;
    case TSP_SETTIME:
        settimemsg(lastmsg);
        break;
    case TSP_MASTERUP:
        masterupmsg(lastmsg);
        break;
    case TSP_MASTERREQ:
        // A host asking for a master is no sign of one: if it restarted the
        // election timer, slaves that ask again every time their own timer
        // runs out would keep the candidates from ever standing.
        break;
    case TSP_SLAVEUP:
        welcomeslave(&lastmsg);
        break;
    case TSP_ELECTION:
        if (lastnet->status == SLAVE)
            electionmsg(lastmsg);
        else
            quitcandidate(lastmsg);
        break;
    case TSP_CONFLICT:
        resolveconflict();
        break;
    case TSP_QUIT:
        handlequit(&lastmsg);
        break;
    case TSP_TRACEON:
        starttrace();
        break;
    case TSP_TRACEOFF:
        stoptrace("Tracing ended at %s\n");
        break;
    case TSP_MSITE:
        msitemsg();
        break;
    case TSP_TEST:
        st.election_due = 0;
        break;
    case TSP_SETDATE: {
        tsp_message msg = lastmsg;
        setdate(&msg);
        break;
    }
    case TSP_SETDATEREQ: {
        tsp_message msg = lastmsg;
        setdatereq(&msg);
        break;
    }
    case TSP_LOOP:
        handleloop(lastmsg);
        break;
    case TSP_ACCEPT:
    case TSP_REFUSE:
    case TSP_RESOLVE:
    case TSP_MSITEREQ:
        break;
    default:
        tracewith("garbage message: ");
        break;
    }
}

void enterslave()
{
    forgetmaster();
    dropbaseline("role change");
    st = slavestate{};
    const time_t now = nowsec();
    st.election_due = now + delay2;
    st.quick_election = now + 3;
    st.netsearch_due = resigned ? st.election_due : now + 3;
    st.loopcheck_due = now + 3;
    if (upnet != nullptr)
        plainsend(TSP_SLAVEUP, 0, &upnet->dest_addr);
    if (rolemask & MASTER) {
        for (net_entry *n = nettable; n != nullptr; n = n->next)
            if (n->status == MASTER)
                announcemaster(n);
    }
}

}  // namespace

[[noreturn]] void slaveloop()
{
    enterslave();
    for (;;) {
        prunetrusted(0);
        time_t now = nowsec();
        if (now > st.election_due) {
            trace("election timer expired\n");
            restartrole(1);
        }
        if (now >= st.netsearch_due) {
            looknets();
            now = nowsec();
            st.netsearch_due = now + delay2;
        }
        if (now >= st.loopcheck_due) {
            probeloops();
            now = nowsec();
            st.loopcheck_due = now + delay2;
        }
        time_t earliest = std::min({st.election_due, st.netsearch_due, st.loopcheck_due});
        time_t left = earliest - now;
        const timeval wait{(left > 0 ? left : 0) + 3, 0};

        if (readmsg(TSP_ANY, nullptr, &wait, nullptr) == nullptr)
            continue;
        if (!admitted(lastmsg.type)) {
            tracewith("slave ignored: ");
            continue;
        }
        dispatch();
    }
}
