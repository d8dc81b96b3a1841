// Fuzz target of kairon's datagram path: byte-order conversion, the receive
// queue's screening and automatic answers, the trace rendering of messages,
// and the dispatch of the slave loop, the master loop and the election.
//
// The daemon's units are compiled into this program unchanged.  The program
// itself stands in for the platform below them: datagrams "arrive" on tspsock
// from the fuzzer's input, every send goes nowhere, the time of day is a
// counter that a wait moves forward by the wait's length (so a five-try
// acknowledged send costs nothing), the clock calls change only that counter,
// the trace file is /dev/null, and syslog and wtmp are discarded after the
// message has been formatted.  Nothing reaches the network, the clock or /var.
//
// Input: one mode byte, then datagrams, each a selector byte (the sender:
// network in the low two bits, host number above), a length byte, and that
// many bytes (longer than 76 is cut like a UDP receive does; shorter leaves
// the rest of the buffer as it was).
#include "kairon.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

struct datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from;
};

std::deque<datagram> pending;
constexpr timeval EPOCH{1797724800, 0};  // 2026-12-20 00:00 UTC
timeval fakeclock = EPOCH;
int idlewaits;
constexpr int IDLE_BUDGET = 40;

// Ends one run once the daemon has nothing left to hear.
struct inputdone {};

constexpr in_addr_t netnumber(int i)
{
    return htonl((10u << 24) | (1u << 16) | (static_cast<unsigned>(i) << 8));
}

// Networks A, B and C, and a sender on none of them (selector 3).
net_entry nets_[3];

void advance(const timeval *t)
{
    if (t == nullptr)
        return;
    tvadd(&fakeclock, t);
}

sockaddr_in sender(uint8_t selector)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = tspport;
    const unsigned net = selector & 3;
    const unsigned host = (selector >> 2) + 1;  // 1..64; 1 is this host itself
    if (net == 3)
        a.sin_addr.s_addr = htonl((192u << 24) | (0u << 16) | (2u << 8) | host);
    else
        a.sin_addr.s_addr = netnumber(static_cast<int>(net) + 1) | htonl(host);
    return a;
}

void setupnets()
{
    for (int i = 0; i < 3; ++i) {
        net_entry &n = nets_[i];
        n = net_entry{};
        n.next = i < 2 ? &nets_[i + 1] : nullptr;
        n.net = netnumber(i + 1);
        n.mask = htonl(0xffffff00u);
        n.my_addr = n.net | htonl(1);
        n.dest_addr.sin_family = AF_INET;
        n.dest_addr.sin_port = tspport;
        n.dest_addr.sin_addr.s_addr = n.net | htonl(255);
    }
    nettable = &nets_[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// The platform as the daemon sees it here.

extern "C" {

int gettimeofday(struct timeval *tv, void *)
{
    *tv = fakeclock;
    return 0;
}

time_t time(time_t *t)
{
    if (t != nullptr)
        *t = fakeclock.tv_sec;
    return fakeclock.tv_sec;
}

int settimeofday(const struct timeval *tv, const struct timezone *)
{
    if (tv != nullptr)
        fakeclock = *tv;
    return 0;
}

int adjtime(const struct timeval *, struct timeval *olddelta)
{
    if (olddelta != nullptr)
        *olddelta = timeval{0, 0};
    return 0;
}

void logwtmp(const char *, const char *, const char *) {}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout)
{
    (void)nfds;
    if (writefds != nullptr)
        FD_ZERO(writefds);
    if (exceptfds != nullptr)
        FD_ZERO(exceptfds);
    if (readfds != nullptr && FD_ISSET(tspsock, readfds) && !pending.empty()) {
        FD_ZERO(readfds);
        FD_SET(tspsock, readfds);
        return 1;
    }
    if (readfds != nullptr) {
        FD_ZERO(readfds);
        if (++idlewaits > IDLE_BUDGET)
            throw inputdone{};
    }
    advance(timeout);
    return 0;
}

ssize_t recvfrom(int fd, void *buf, size_t len, int, struct sockaddr *from, socklen_t *fromlen)
{
    if (fd != tspsock || pending.empty()) {
        errno = EAGAIN;
        return -1;
    }
    datagram d = std::move(pending.front());
    pending.pop_front();
    const size_t n = d.bytes.size() < len ? d.bytes.size() : len;
    if (n > 0)
        std::memcpy(buf, d.bytes.data(), n);
    if (from != nullptr && fromlen != nullptr) {
        const socklen_t l = *fromlen < sizeof d.from ? *fromlen : sizeof d.from;
        std::memcpy(from, &d.from, l);
        *fromlen = sizeof d.from;
    }
    return static_cast<ssize_t>(n);
}

ssize_t sendto(int, const void *, size_t len, int, const struct sockaddr *, socklen_t)
{
    return static_cast<ssize_t>(len);
}

// The measurement's raw socket is refused, as to a daemon without privilege.
int socket(int domain, int type, int protocol)
{
    (void)domain;
    (void)protocol;
    if ((type & 0xf) == SOCK_RAW) {
        errno = EPERM;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
    return real(domain, type, protocol);
}

void vsyslog(int, const char *fmt, va_list ap)
{
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
}

void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(pri, fmt, ap);
    va_end(ap);
}

void __syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(pri, fmt, ap);
    va_end(ap);
}

void openlog(const char *, int, int) {}

// The trace goes to /dev/null: it is written (and so rendered) but kept
// nowhere.
FILE *fopen(const char *path, const char *mode)
{
    static auto real =
        reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen"));
    if (path != nullptr && std::strcmp(path, TRACEFILE) == 0)
        path = "/dev/null";
    return real(path, mode);
}

// The hosts database knows one trusted host, on network A, and nothing else;
// nothing is ever asked of a name server.
struct hostent *gethostbyname(const char *name)
{
    static in_addr addr;
    static char *addrs[2];
    static char *aliases[1];
    static char hname[HOSTNAMELEN];
    static hostent h;
    if (name == nullptr || strcasecmp(name, "trusty") != 0) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    addr.s_addr = netnumber(1) | htonl(9);
    addrs[0] = reinterpret_cast<char *>(&addr);
    addrs[1] = nullptr;
    aliases[0] = nullptr;
    std::snprintf(hname, sizeof hname, "%s", "trusty");
    h = hostent{hname, aliases, AF_INET, 4, addrs};
    return &h;
}

struct hostent *gethostbyname2(const char *name, int af)
{
    if (af != AF_INET)
        return nullptr;
    return gethostbyname(name);
}

int getaddrinfo(const char *node, const char *, const struct addrinfo *, struct addrinfo **res)
{
    static sockaddr_in sa;
    static addrinfo ai;
    if (node == nullptr || strcasecmp(node, "trusty") != 0)
        return EAI_NONAME;
    sa = sockaddr_in{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = netnumber(1) | htonl(9);
    ai = addrinfo{};
    ai.ai_family = AF_INET;
    ai.ai_socktype = SOCK_DGRAM;
    ai.ai_addrlen = sizeof sa;
    ai.ai_addr = reinterpret_cast<sockaddr *>(&sa);
    *res = &ai;
    return 0;
}

void freeaddrinfo(struct addrinfo *) {}

}  // extern "C"

// ---------------------------------------------------------------------------

namespace {

enum class role { slave, submaster, master, candidate };

void resetdaemon(uint8_t mode)
{
    // Leftovers of the previous input: queued messages and controlled hosts.
    pending.clear();
    idlewaits = 0;
    const timeval zero{0, 0};
    try {
        while (readmsg(TSP_ANY, nullptr, &zero, nullptr) != nullptr) {
        }
    } catch (const inputdone &) {
    }
    for (net_entry *n = nettable; n != nullptr; n = n->next)
        dropnethosts(n);
    while (slavecount > 0 && slavetable[0].listnext != &slavetable[0])
        drophost(slavetable[0].listnext);

    // Every input starts from the same state, so that a crash found after
    // many inputs can be replayed alone.
    fakeclock = EPOCH;
    nextseq = 1;
    trimshift = 0;
    deltaholdoff = 0;

    const role r = static_cast<role>(mode & 3);
    mastercapable = (mode & 8) ? 0 : 1;
    resigned = (mode >> 4) & 1;
    nets_[0].status = r == role::master ? MASTER : SLAVE;
    nets_[1].status = r == role::slave ? IGNORE : MASTER;
    nets_[2].status = (mode & 32) ? NOMASTER : IGNORE;
    for (net_entry &n : nets_) {
        n.quit_count = 0;
        n.masterup_time = timeval{0, 0};
    }
    upnet = r == role::master ? nullptr : ((mode & 64) ? nullptr : &nets_[0]);
    if (upnet == nullptr && r != role::master)
        nets_[0].status = NOMASTER;

    if (mode & 4) {
        tracing = 1;
        if (tracefile == nullptr)
            tracefile = fopen("/dev/null", "w");
    } else {
        tracing = 0;
    }
    netstatus();
    idlewaits = 0;
}

void loadinput(const uint8_t *data, size_t size)
{
    size_t i = 0;
    while (i + 2 <= size) {
        const uint8_t selector = data[i];
        const size_t len = data[i + 1];
        i += 2;
        const size_t n = len < size - i ? len : size - i;
        datagram d;
        d.bytes.assign(data + i, data + i + n);
        d.from = sender(selector);
        pending.push_back(std::move(d));
        i += n;
    }
}

// The controlled-host table must still be one ring of slavecount entries,
// each with a name (an empty name marks a free slot).
void checkhosttable()
{
    int k = 0;
    bool bad = false;
    for (const slave_host *e = slavetable[0].listnext; e != &slavetable[0]; e = e->listnext) {
        if (e == nullptr || e->name[0] == '\0' || ++k > slavecount) {
            bad = true;
            break;
        }
    }
    if (!bad && k == slavecount)
        return;
    std::fprintf(stderr, "host table broken: slavecount %d, %d entries listed\n", slavecount, k);
    const slave_host *e = slavetable[0].listnext;
    for (int i = 0; i < 20 && e != nullptr && e != &slavetable[0]; ++i, e = e->listnext)
        std::fprintf(stderr, "  slot %d [%s]\n", static_cast<int>(e - slavetable), e->name);
    abort();
}

void run(uint8_t mode)
{
    try {
        switch (static_cast<role>(mode & 3)) {
        case role::slave:
        case role::submaster:
            slaveloop();
        case role::master:
            masterloop();
        case role::candidate:
            election(&nets_[0]);
            // Whatever the election decided, the loop that follows serves
            // the rest of the input.
            slaveloop();
        }
    } catch (const role_restart &) {
    } catch (const inputdone &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tspsock = socket(AF_UNIX, SOCK_DGRAM, 0);
    tspport = htons(525);
    std::snprintf(slavetable[0].name, sizeof slavetable[0].name, "%s", "fuzzhost");
    inithosttable();
    setupnets();
    addtrusted("trusty", 1);
    addtrusted("fuzzhost", 1);
    delay2 = 400;
    replydelay = 5000;
    nextseq = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    resetdaemon(mode);
    loadinput(data + 1, size - 1);
    run(mode);
    checkhosttable();
    return 0;
}
