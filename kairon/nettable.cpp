// The network table: each attached network and this host's status on it,
// the slave network, the status counts, and the search for a network's master.
#include "kairon.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstring>

net_entry *nettable;
// The one network kept as SLAVE after takenet, or null when none is.
net_entry *upnet;
// The statuses of all networks ORed together without IGNORE; like the counts below, it is stale
// after a status change until netstatus runs.
int rolemask;
int nets, masters, slaves, ignored;

// The first match in table order wins; null means the address lies on no attached network.
net_entry *netof(in_addr_t addr)
{
    for (net_entry *n = nettable; n != nullptr; n = n->next)
        if ((addr & n->mask) == n->net)
            return n;
    return nullptr;
}

static const char *statusname(int status)
{
    switch (status) {
    case NOMASTER:
        return "NOMASTER\n";
    case SLAVE:
        return "SLAVE\n";
    case MASTER:
        return "MASTER\n";
    case IGNORE:
        return "IGNORE\n";
    default:
        return nullptr;
    }
}

// Rebuilds the role mask and counts from zero, with tracing on or off. One MASTER and one SLAVE
// network give rolemask MASTER|SLAVE, nets 2.
void netstatus()
{
    rolemask = nets = masters = slaves = ignored = 0;
    trace("Net status:\n");
    for (const net_entry *n = nettable; n != nullptr; n = n->next) {
        if (n->status == SLAVE)
            slaves++;
        else if (n->status == MASTER)
            masters++;
        else if (n->status == NOMASTER || n->status == IGNORE)
            ignored++;
        if (tracing) {
            trace("\t%-16s", inet_ntoa(in_addr{n->net}));
            if (const char *name = statusname(n->status))
                trace("%s", name);
            else
                trace("invalid state %d\n", n->status);
        }
        nets++;
        rolemask |= n->status;
    }
    rolemask &= ~IGNORE;
    trace("\tnets=%d masters=%d slaves=%d ignored=%d delay2=%ld\n", nets, masters, slaves, ignored,
          delay2);
}

// Leaves n as the only network that can still be SLAVE. A null n demotes every SLAVE network and
// clears upnet.
void takenet(net_entry *n)
{
    for (net_entry *e = nettable; e != nullptr; e = e->next)
        if (e != n && e->status == SLAVE)
            e->status = IGNORE;
    upnet = n;
}

// Keeps the current slave network if it still is one, so that the choice stays stable; then tries
// the preferred one, then the first SLAVE in the table.
void choosenet(net_entry *preferred)
{
    if (upnet != nullptr && upnet->status == SLAVE) {
        takenet(upnet);
        return;
    }
    if (preferred != nullptr && preferred->status == SLAVE) {
        takenet(preferred);
        return;
    }
    net_entry *first = nettable;
    while (first != nullptr && first->status != SLAVE)
        first = first->next;
    takenet(first);
}

void retrynets()
{
    for (net_entry *n = nettable; n != nullptr; n = n->next) {
        // A host that cannot be master needs just one network to follow, so the search ends there.
        if (!mastercapable && n->status == SLAVE)
            return;
        if (n->status == IGNORE || n->status == NOMASTER) {
            seekmaster(n);
            if (!mastercapable && n->status == SLAVE)
                return;
        }
    }
}

namespace {

// A received name as text: the field need not hold a NUL.
struct sendername {
    char text[TSP_NAMELEN + 1];
    explicit sendername(const tsp_message &m)
    {
        const std::string_view v = msgname(m);
        std::memcpy(text, v.data(), v.size());
        text[v.size()] = '\0';
    }
};

}  // namespace

void seekmaster(net_entry *n)
{
    prunetrusted(0);
    n->status = SLAVE;
    tsp_message req = ownmessage(TSP_MASTERREQ);
    const tsp_message *answer = acksend(&req, &n->dest_addr, nullptr, TSP_MASTERACK, n, 0);
    if (answer != nullptr) {
        const sendername master(*answer);
        if (!istrusted(master.text, &lastfrom)) {
            suppress(&lastfrom, master.text, n);
            n->status = NOMASTER;
            answer = nullptr;
        }
    }
    if (answer != nullptr) {
        n->status = SLAVE;
        sendername first(*answer);
        sockaddr_in firstaddr = lastfrom;
        const int firstauthed = lastauthed;
        const timeval window{0, 300000};
        const tsp_message *other = readmsg(TSP_MASTERACK, nullptr, &window, n);
        if (other != nullptr && msgname(*other) != std::string_view(first.text)) {
            // The master told of the conflict resolves it and stays; a keyed
            // host (taking unsigned messages with -U) wants the keyed one.
            if (lastauthed && !firstauthed) {
                first = sendername(*other);
                firstaddr = lastfrom;
            }
            tsp_message conflict = ownmessage(TSP_CONFLICT);
            if (acksend(&conflict, &firstaddr, first.text, TSP_ACK, nullptr, 0) == nullptr)
                syslog(LOG_ERR, "error on sending TSP_CONFLICT");
        }
        return;
    }

    // Nobody answered: is someone else asking, announcing or standing?
    const timeval now{0, 0};
    const tsp_message *pending = nullptr;
    for (int type : {TSP_MASTERREQ, TSP_MASTERUP, TSP_ELECTION}) {
        pending = readmsg(type, nullptr, &now, n);
        if (pending != nullptr)
            break;
    }
    if (pending == nullptr) {
        n->status = mastercapable ? MASTER : NOMASTER;
        return;
    }
    const sendername sender(*pending);
    if (istrusted(sender.text, &lastfrom))
        return;
    suppress(&lastfrom, sender.text, n);
    n->status = NOMASTER;
}

// Discards all messages waiting from network n, whatever their type, then sends one QUIT; returns
// 1 if it was acknowledged, else 0.
int suppress(const sockaddr_in *addr, const char *name, net_entry *n)
{
    trace("suppress: %s\n", name);
    // Both may point into the receive buffer, which the drain overwrites.
    const sockaddr_in to = *addr;
    char who[HOSTNAMELEN];
    std::snprintf(who, sizeof who, "%s", name);

    const timeval now{0, 0};
    while (const tsp_message *m = readmsg(TSP_ANY, nullptr, &now, n)) {
        const sendername dropped(*m);
        trace("suppress:\tdiscarded packet from %s\n", dropped.text);
    }
    syslog(LOG_NOTICE, "suppressing false master %s", who);
    tsp_message quit = ownmessage(TSP_QUIT);
    return acksend(&quit, &to, who, TSP_ACK, nullptr, 1) != nullptr;
}
