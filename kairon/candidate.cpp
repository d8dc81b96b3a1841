// The election held by a candidate for mastership of a network.
//
// The candidate broadcasts TSP_ELECTION and listens on the network for three
// seconds; silence wins.  While it listens the network keeps its status, so
// the receive queue acknowledges the acceptors' answers at once.
#include "kairon.h"

#include <syslog.h>

#include <cerrno>

namespace {

// Answers an earlier election of this host left in the queue must not end
// this one.
void discardstale(net_entry *n, int type, const char *line)
{
    const timeval zero{0, 0};
    while (readmsg(type, nullptr, &zero, n) != nullptr)
        trace("%s", line);
}

// A rival candidate is told no; the window is not extended.
void refuserival(const char *rival)
{
    slave_host *e = enrollhost(rival, &lastfrom, lastnet);
    tsp_message msg = ownmessage(TSP_REFUSE);
    if (acksend(&msg, &e->addr, e->name, TSP_ACK, nullptr, e->misses != 0) == nullptr)
        syslog(LOG_ERR, "error in election from %s", e->name);
}

enum class outcome { listen, newattempt, lost };

outcome consider(net_entry *n, int &masters_seen)
{
    const heardname sender(lastmsg);
    // A message without a sender name stands for no host: the table would
    // take an empty name for a free slot.
    if (sender.empty()) {
        trace("candidate: ");
        if (tracing)
            tracemsg(&lastmsg, &lastfrom);
        return outcome::listen;
    }
    switch (lastmsg.type) {
    case TSP_ACCEPT:
    case TSP_SLAVEUP:
        enrollhost(sender.text, &lastfrom, lastnet);
        return outcome::listen;
    case TSP_ELECTION:
        refuserival(sender.text);
        return outcome::listen;
    case TSP_REFUSE:
    case TSP_QUIT:
        dropnethosts(n);
        return outcome::lost;
    case TSP_MASTERUP:
        ++masters_seen;
        if (masters_seen > 4 || istrusted(sender.text, &lastfrom)) {
            dropnethosts(n);
            return outcome::lost;
        }
        enrollhost(sender.text, &lastfrom, lastnet);
        suppress(&lastfrom, sender.text, n);
        return outcome::newattempt;
    case TSP_SETDATE:
    case TSP_SETDATEREQ:
        return outcome::listen;
    case TSP_MASTERREQ:
        // A host asking for a master is no master: a slave whose own timer
        // ran out at the same moment would otherwise end every election,
        // and both timers run out together again one interval later.  It
        // asks again and gets the new master's answer.
        [[fallthrough]];
    default:
        if (tracing) {
            trace("candidate: ");
            tracemsg(&lastmsg, &lastfrom);
        }
        return outcome::listen;
    }
}

}  // namespace

int election(net_entry *n)
{
    int masters_seen = 0;
    discardstale(n, TSP_REFUSE, "election: discarded stale REFUSE\n");
    discardstale(n, TSP_QUIT, "election: discarded stale QUIT\n");

    for (;;) {
        syslog(LOG_INFO, "This machine is a candidate time master");
        trace("This machine is a candidate time master\n");

        tsp_message msg = ownmessage(TSP_ELECTION);
        tonetorder(&msg);
        if (senddatagram(&msg, &n->dest_addr) < 0) {
            sendfailed("candidate", 90, &n->dest_addr, errno);
            return SLAVE;
        }

        timeval deadline;
        gettimeofday(&deadline, nullptr);
        deadline.tv_sec += 3;
        outcome o = outcome::listen;
        while (o == outcome::listen) {
            timeval now, remaining;
            gettimeofday(&now, nullptr);
            tvsub(&remaining, &deadline, &now);
            if (readmsg(TSP_ANY, nullptr, &remaining, n) == nullptr)
                return MASTER;
            o = consider(n, masters_seen);
        }
        if (o == outcome::lost)
            return SLAVE;
    }
}
