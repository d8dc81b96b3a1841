// The controlled-host table: the hosts a master measures and corrects.
#include "kairon.h"

#include <sys/times.h>
#include <syslog.h>

#include <cstring>

// The hash chains live inside the table: slot b is the home of bucket b, and a
// chain may borrow slots of buckets that are empty.  A second ring, through
// slot 0, keeps the entries in the order in which they were added.

slave_host slavetable[NHOSTS];
int slavecount;
int freecursor;
long hosttracetime;

// The home slot of the name looked up last, for the enrollhost that follows.
static slave_host *lasthome = &slavetable[0];

static slave_host *const localhost = &slavetable[0];

static int bucketof(std::string_view name)
{
    uint32_t h = 0;  // unsigned so that the shifts cannot overflow
    for (std::size_t i = 0; i < name.size() && i < 8; i++) {
        // Bytes above 127 count as negative: every host's table hashes names so.
        // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c)
        auto c = static_cast<int32_t>(static_cast<signed char>(name[i]));
        h = (h << 2) ^ static_cast<uint32_t>(c);
    }
    int r = static_cast<int32_t>(h) % NBUCKETS;
    return r < 0 ? r + NBUCKETS : r;
}

// Names longer than the field are kept cut; compare them the same way.
static std::string_view keptname(const char *name)
{
    return std::string_view(name, strnlen(name, HOSTNAMELEN - 1));
}

void inithosttable()
{
    slave_host *me = localhost;
    me->hashprev = me->hashnext = me;
    me->listprev = me->listnext = me;
    me->chainhead = 1;
    me->trusted = 1;
    me->misses = 0;
    me->needsettime = 0;
    me->reqseq = 0;
    me->delta = 0;
    slavecount = 0;
    freecursor = 0;
    lasthome = me;
}

slave_host *lookuphost(const char *name)
{
    std::string_view want = keptname(name);
    slave_host *home = &slavetable[bucketof(want)];
    lasthome = home;
    if (home->name[0] == '\0')
        return nullptr;
    slave_host *e = home;
    do {
        if (keptname(e->name) == want)
            return e;
        e = e->hashnext;
    } while (e != home);
    return nullptr;
}

// Moves the record in slot `from` to slot `to`, keeping its place in its
// chain and in the list.
static void relocate(slave_host *from, slave_host *to)
{
    *to = *from;
    if (to->hashnext == from)
        to->hashnext = to;
    if (to->hashprev == from)
        to->hashprev = to;
    to->hashnext->hashprev = to;
    to->hashprev->hashnext = to;
    to->listnext->listprev = to;
    to->listprev->listnext = to;
}

static slave_host *freeslot()
{
    for (;;) {
        slave_host *f = &slavetable[freecursor];
        freecursor = freecursor >= NHOSTS - 1 ? 1 : freecursor + 1;
        if (f->name[0] == '\0')
            return f;
    }
}

[[noreturn]] static void tablefull()
{
    if (tracing) {
        trace("no more slots in host table\n");
        tracehosts(100);
    }
    syslog(LOG_ERR, "no more slots in host table");
    // A host that cannot hold its slaves must never be master again.
    mastercapable = 0;
    restartrole(2);
}

namespace {
// A host is asked for the timestamp exchange when this keyed host heard it
// with a valid trailer (every caller enrolls the sender of lastmsg) and its
// name fits the exchange's reply.
bool heardsigned(const char *name)
{
    return keyed() && lastauthed && std::strlen(name) < EXCHANGE_NAMELEN;
}
}  // namespace

slave_host *enrollhost(const char *name, const sockaddr_in *addr, net_entry *net)
{
    slave_host *e = lookuphost(name);
    if (e != nullptr) {
        if (e->misses > 0)
            e->misses = 1;  // a host that failed before keeps one mark
        e->reqseq = 0;
        if (heardsigned(e->name)) {
            // Heard signed (again): asked for the exchange, with its full wait.
            e->exchanges = 1;
            e->exchangefails = 0;
        }
        return e;
    }
    if (slavecount >= NHOSTS - 1)
        tablefull();

    slave_host *home = lasthome;
    if (home->name[0] == '\0') {
        e = home;
        e->chainhead = 1;
        e->hashnext = e->hashprev = e;
    } else {
        slave_host *f = freeslot();
        if (home->chainhead) {
            e = f;
            e->chainhead = 0;
            e->hashnext = home;
            e->hashprev = home->hashprev;
            home->hashprev->hashnext = e;
            home->hashprev = e;
        } else {
            // The home slot is borrowed by another bucket's chain: give it back.
            relocate(home, f);
            e = home;
            e->chainhead = 1;
            e->hashnext = e->hashprev = e;
        }
    }

    e->addr = *addr;
    e->net = net;
    std::string_view kept = keptname(name);
    std::memset(e->name, 0, sizeof e->name);
    std::memcpy(e->name, kept.data(), kept.size());
    e->trusted = istrusted(e->name, addr) ? 1 : 0;
    e->listnext = localhost;
    e->listprev = localhost->listprev;
    localhost->listprev->listnext = e;
    localhost->listprev = e;
    slavecount++;
    e->misses = 0;
    e->needsettime = 1;
    e->reqseq = 0;
    e->exchanges = heardsigned(e->name) ? 1 : 0;
    e->exchangefails = 0;
    e->fine = 0;
    e->finedelta = 0;
    return e;
}

slave_host *drophost(slave_host *e)
{
    if (e == localhost)
        return e->listprev;  // slot 0 stands for this host and is never removed
    trace("remove %s\n", e->name);
    slave_host *p = e->listprev;

    e->listprev->listnext = e->listnext;
    e->listnext->listprev = e->listprev;
    slave_host *n = e->hashnext;
    if (n != e) {
        e->hashprev->hashnext = n;
        n->hashprev = e->hashprev;
    }

    slave_host *freed = e;
    if (e->chainhead && n != e) {
        // The home slot must go on holding the head of its chain.
        if (p == n)
            p = e;
        relocate(n, e);
        e->chainhead = 1;
        freed = n;
    }
    freed->name[0] = '\0';
    freed->hashnext = nullptr;
    freed->listnext = nullptr;
    freecursor = static_cast<int>(freed - slavetable);
    slavecount--;
    return p;
}

void dropnethosts(net_entry *net)
{
    if (tracing)
        tracehosts(100);
    for (slave_host *e = localhost->listnext; e != localhost; e = e->listnext)
        if (e->net == net)
            e = drophost(e);
    if (tracing)
        tracehosts(100);
}

void tracehosts(long holdoff)
{
    if (tracefile == nullptr)
        return;
    tms unused;
    long t = static_cast<long>(times(&unused));
    if (t + holdoff < hosttracetime)
        return;
    hosttracetime = t + 100;

    fprintf(tracefile, "host table: %d entries at %s\n", slavecount, nowtext());
    int column = 1;
    slave_host *e = localhost->listnext;
    for (int i = 0; i < slavecount && e != localhost; i++, e = e->listnext) {
        int w = static_cast<int>(strlen(e->name)) + 1;
        if (column + w > 79) {
            fputs("\n", tracefile);
            column = 0;
        }
        column += w;
        fprintf(tracefile, " %s", e->name);
    }
    fputs("\n", tracefile);
}
