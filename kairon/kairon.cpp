// Start-up, the network table, role selection and the trusted hosts.
#include "kairon.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

int tspsock = -1;
int icmpsock = -1;
int mastercapable;
int debugmode;
int resigned;
long replydelay;
long delay2;
in_port_t tspport;

net_entry *nettable;
net_entry *upnet;
int rolemask;
int nets, masters, slaves, ignored;
const char *trustgroup;

void restartrole(int code) { throw role_restart{code}; }

// The trusted-host list lives with its operations at the end of this file.
static bool trustedhosts_nonempty();

// ---------------------------------------------------------------------------
// Start-up

namespace {

constexpr const char *USAGE = "kairon: [-dtM] [-i net|-n net] [-F host1 host2 ...]\n";
constexpr const char *BOTHFILTERS = "kairon: -i and -n make no sense together\n";

// Networks named on the command line, in command-line order.
struct netfilter_entry {
    const char *name;
    in_addr_t net;  // network byte order
    netfilter_entry *next;
};

enum class filtermode { none, only, except };

netfilter_entry *netfilter;
netfilter_entry **netfiltertail = &netfilter;
filtermode filter = filtermode::none;

// Every IPv4 address of this host's interfaces, usable or not: messages
// carrying this host's own name are believed only from one of these.
constexpr std::size_t MAXOWNADDRS = 256;
std::array<in_addr_t, MAXOWNADDRS> ownaddrs;
std::size_t nownaddrs;

[[noreturn]] void fail(const char *text)
{
    std::fputs(text, stderr);
    std::exit(1);
}

[[noreturn]] void failnet(const char *format, const char *name)
{
    std::fprintf(stderr, format, name);
    std::exit(1);
}

[[noreturn]] void failsys(const char *prefix)
{
    std::perror(prefix);
    std::exit(1);
}

void addfilter(filtermode mode, const char *name)
{
    if (filter != filtermode::none && filter != mode)
        fail(BOTHFILTERS);
    filter = mode;
    auto *e = static_cast<netfilter_entry *>(std::calloc(1, sizeof(netfilter_entry)));
    if (e == nullptr)
        fail("malloc failed\n");
    e->name = name;
    *netfiltertail = e;
    netfiltertail = &e->next;
}

void parseoptions(int argc, char **argv)
{
    bool group = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "Mtdn:i:F:G:P:")) != -1) {
        switch (c) {
        case 'M':
            mastercapable = 1;
            break;
        case 't':
            tracing = 1;
            break;
        case 'd':
            debugmode = 1;
            break;
        case 'n':
            addfilter(filtermode::only, optarg);
            break;
        case 'i':
            addfilter(filtermode::except, optarg);
            break;
        case 'F':
            // The hosts follow the option as separate words, up to the next option.
            addtrusted(optarg, 1);
            while (optind < argc && argv[optind][0] != '-')
                addtrusted(argv[optind++], 1);
            break;
        case 'G':
            if (group)
                fail("kairon: only one net group\n");
            group = true;
            trustgroup = optarg;
            break;
        default:  // -P, unknown options, missing arguments
            fail(USAGE);
        }
    }
    if (optind < argc)
        fail(USAGE);
}

void readhostname()
{
    char name[TSP_NAMELEN];
    if (gethostname(name, sizeof name) < 0)
        failsys("gethostname");
    if (strnlen(name, sizeof name) == sizeof name) {
        errno = ENAMETOOLONG;
        failsys("gethostname");
    }
    std::memset(slavetable[0].name, 0, sizeof slavetable[0].name);
    std::memcpy(slavetable[0].name, name, std::strlen(name));
    inithosttable();
}

void opensocket()
{
    const servent *srv = getservbyname("kairon", "udp");
    if (srv == nullptr)
        fail("unknown service 'kairon/udp'\n");
    tspport = static_cast<in_port_t>(srv->s_port);

    tspsock = socket(AF_INET, SOCK_DGRAM, 0);
    if (tspsock < 0)
        failsys("socket");
    const int on = 1;
    if (setsockopt(tspsock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        failsys("setsockopt");
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_ANY);
    here.sin_port = tspport;
    if (bind(tspsock, reinterpret_cast<const sockaddr *>(&here), sizeof here) < 0) {
        if (errno == EADDRINUSE)
            fail("kairon: time daemon already running\n");
        failsys("bind");
    }
}

// Seeds the random numbers, draws the first sequence number, and moves the
// clock's millisecond count onto the 5 ms grain of the waits.
void seedandslew()
{
    timeval now;
    gettimeofday(&now, nullptr);
    srandom(static_cast<unsigned>(now.tv_sec + now.tv_usec));
    nextseq = static_cast<uint16_t>(random() & 0xffff);
    const long ms = now.tv_usec / 1000;
    timeval slew{0, -(ms % 5) * 1000};
    adjtime(&slew, nullptr);
}

long randrange(long low, long high)
{
    const long r = random() & 0x7fffffff;
    return static_cast<long>(r / 2147483647.0 * static_cast<double>(high - low) +
                             static_cast<double>(low));
}

in_addr_t resolvenet(const char *name)
{
    if (const netent *n = getnetbyname(name))
        return htonl(n->n_net);
    const in_addr_t number = inet_network(name);
    if (number == INADDR_NONE)
        failnet("kairon: unknown net %s\n", name);
    if (const netent *n = getnetbyaddr(number, AF_INET))
        return htonl(n->n_net);
    if (number != 0)
        std::fprintf(stderr, "kairon: warning: %s unknown in /etc/networks\n", name);
    return htonl(number);
}

void resolvefilters()
{
    for (netfilter_entry *e = netfilter; e != nullptr; e = e->next) {
        e->net = resolvenet(e->name);
        // Network 0 matches no interface, whichever way it was named.
        if (e->net == 0)
            failnet("kairon: bad net %s\n", e->name);
    }
}

bool filtered(in_addr_t net)
{
    if (filter == filtermode::none)
        return false;
    bool named = false;
    for (const netfilter_entry *e = netfilter; e != nullptr; e = e->next)
        named = named || e->net == net;
    return filter == filtermode::only ? !named : named;
}

in_addr_t ipv4of(const sockaddr &a)
{
    sockaddr_in in;
    std::memcpy(&in, &a, sizeof in);
    return in.sin_addr.s_addr;
}

// Fills n from the interface of record r; false (after a message where the
// kernel refused to tell) when the interface cannot carry the protocol.
bool describe(const ifreq &r, net_entry &n)
{
    ifreq req = r;
    if (ioctl(tspsock, SIOCGIFFLAGS, &req) < 0) {
        std::perror("get interface flags");
        return false;
    }
    const int flags = req.ifr_flags;
    const bool broadcast = (flags & IFF_BROADCAST) != 0;
    const bool pointtopoint = (flags & IFF_POINTOPOINT) != 0;
    if ((flags & IFF_UP) == 0 || !(broadcast || pointtopoint))
        return false;

    req = r;
    if (ioctl(tspsock, SIOCGIFNETMASK, &req) < 0) {
        std::perror("get netmask");
        return false;
    }
    n.mask = ipv4of(req.ifr_netmask);

    req = r;
    if (broadcast) {
        if (ioctl(tspsock, SIOCGIFBRDADDR, &req) < 0) {
            std::perror("get broadaddr");
            return false;
        }
        std::memcpy(&n.dest_addr, &req.ifr_broadaddr, sizeof n.dest_addr);
        n.net = n.my_addr & n.mask;
    } else {
        if (ioctl(tspsock, SIOCGIFDSTADDR, &req) < 0) {
            std::perror("get destaddr");
            return false;
        }
        std::memcpy(&n.dest_addr, &req.ifr_dstaddr, sizeof n.dest_addr);
        n.net = n.dest_addr.sin_addr.s_addr;
    }
    n.dest_addr.sin_port = tspport;
    return true;
}

void findnetworks()
{
    // The records are struct ifreq, whatever their size on this platform.
    alignas(ifreq) char buf[8192];
    ifconf ifc{};
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(tspsock, SIOCGIFCONF, &ifc) < 0)
        failsys("kairon: get interface configuration");

    net_entry **tail = &nettable;
    for (std::size_t off = 0; off + sizeof(ifreq) <= static_cast<std::size_t>(ifc.ifc_len);
         off += sizeof(ifreq)) {
        ifreq r;
        std::memcpy(&r, buf + off, sizeof r);
        if (r.ifr_addr.sa_family != AF_INET)
            continue;
        net_entry n{};
        n.my_addr = ipv4of(r.ifr_addr);
        n.status = NOMASTER;
        if (nownaddrs < ownaddrs.size())
            ownaddrs[nownaddrs++] = n.my_addr;
        if (!describe(r, n) || filtered(n.net))
            continue;
        auto *e = static_cast<net_entry *>(std::malloc(sizeof(net_entry)));
        if (e == nullptr)
            fail("malloc failed\n");
        *e = n;
        *tail = e;
        tail = &e->next;
    }
    if (nettable == nullptr)
        fail("kairon: no network usable\n");
}

void closeicmp()
{
    if (icmpsock >= 0) {
        close(icmpsock);
        icmpsock = -1;
    }
}

// One pass of role selection; it ends only by entering a role loop.
[[noreturn]] void selectrole(int code)
{
    net_entry *const previous = lastnet;
    netstatus();
    if (mastercapable) {
        switch (code) {
        case 0:
            retrynets();
            choosenet(nullptr);
            break;
        case 1:
            if (upnet != nullptr)
                upnet->status = election(upnet);
            if (upnet != nullptr && upnet->status != MASTER) {
                takenet(upnet);
            } else {
                retrynets();
                choosenet(nullptr);
            }
            break;
        case 2:
            resigned = 1;
            choosenet(previous);
            break;
        default:
            break;
        }
        netstatus();
        if ((rolemask & MASTER) == 0)
            closeicmp();
        if (rolemask == MASTER)
            masterloop();
        slaveloop();
    }

    closeicmp();
    if (code != 0)
        resigned = 1;
    for (net_entry *n = nettable; n != nullptr; n = n->next)
        if (n->status == MASTER)
            dropnethosts(n);
    for (net_entry *n = nettable; n != nullptr; n = n->next)
        n->status = NOMASTER;
    retrynets();
    choosenet(nullptr);
    netstatus();
    slaveloop();
}

}  // namespace

int kaironmain(int argc, char **argv)
{
    parseoptions(argc, argv);
    if (trustgroup != nullptr || trustedhosts_nonempty())
        mastercapable = 1;
    readhostname();
    if (trustedhosts_nonempty())
        addtrusted(myname(), 1);
    opensocket();
    seedandslew();
    resolvefilters();
    findnetworks();
    replydelay = randrange(1, 100000);
    delay2 = randrange(360, 900);
    if (!debugmode)
        daemon(0, 0);
    if (tracing)
        starttrace();
    openlog("kairon", LOG_CONS | LOG_PID, LOG_DAEMON);

    int code = 0;
    for (;;) {
        try {
            selectrole(code);
        } catch (const role_restart &r) {
            code = r.code;
        }
    }
}

// ---------------------------------------------------------------------------
// Network table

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

void takenet(net_entry *n)
{
    for (net_entry *e = nettable; e != nullptr; e = e->next)
        if (e != n && e->status == SLAVE)
            e->status = IGNORE;
    upnet = n;
}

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
        const sendername first(*answer);
        const sockaddr_in firstaddr = lastfrom;
        const timeval window{0, 300000};
        const tsp_message *other = readmsg(TSP_MASTERACK, nullptr, &window, n);
        if (other != nullptr && msgname(*other) != std::string_view(first.text)) {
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

// ---------------------------------------------------------------------------
// Trusted hosts

namespace {

// Names longer than this are cut.
constexpr std::size_t TRUSTNAMELEN = 65;
// Addresses kept per trusted name.
constexpr std::size_t MAXTRUSTADDRS = 16;

struct trusted_host {
    char name[TRUSTNAMELEN + 1];
    trusted_host *next;
    uint8_t permanent;
    std::size_t naddrs;
    std::array<in_addr_t, MAXTRUSTADDRS> addrs;  // from the hosts database
};

trusted_host *trustedhosts;

// 180000 ticks before zero, so that the first refresh always takes place.
uint32_t lastprune = 0u - 180000u;
constexpr uint32_t PRUNEINTERVAL = 180000;  // 30 minutes at 100 ticks a second

uint32_t processticks()
{
    tms t;
    return static_cast<uint32_t>(times(&t));
}

// The IPv4 addresses that the hosts database gives for a name.
bool lookupaddrs(const char *name, trusted_host &e)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return false;
    for (const addrinfo *a = found; a != nullptr && e.naddrs < e.addrs.size(); a = a->ai_next) {
        const in_addr_t addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
        bool known = false;
        for (std::size_t i = 0; i < e.naddrs; i++)
            known = known || e.addrs[i] == addr;
        if (!known)
            e.addrs[e.naddrs++] = addr;
    }
    freeaddrinfo(found);
    return true;
}

bool isownaddr(in_addr_t addr)
{
    // Loopback sources are this host: the kernel drops them from outside.
    if ((ntohl(addr) >> 24) == IN_LOOPBACKNET)
        return true;
    for (std::size_t i = 0; i < nownaddrs; i++)
        if (ownaddrs[i] == addr)
            return true;
    for (const net_entry *n = nettable; n != nullptr; n = n->next)
        if (n->my_addr == addr)
            return true;
    return false;
}

bool hasaddr(const trusted_host &e, in_addr_t addr)
{
    for (std::size_t i = 0; i < e.naddrs; i++)
        if (e.addrs[i] == addr)
            return true;
    return false;
}

}  // namespace

uint32_t (*trustticks)() = processticks;

static bool trustedhosts_nonempty() { return trustedhosts != nullptr; }

void addtrusted(const char *name, int permanent)
{
    auto *e = static_cast<trusted_host *>(std::calloc(1, sizeof(trusted_host)));
    if (e == nullptr) {
        syslog(LOG_ERR, "malloc failed");
        std::exit(1);
    }
    std::strncpy(e->name, name, TRUSTNAMELEN);
    e->permanent = permanent != 0;
    e->next = trustedhosts;
    trustedhosts = e;
    if (!lookupaddrs(name, *e) && permanent)
        std::fprintf(stderr, "unknown host %s\n", name);
}

int istrusted(const char *name, const sockaddr_in *from)
{
    if (trustedhosts == nullptr || !mastercapable)
        return 1;
    // A name proves nothing by itself: it must come from an address that is
    // known to be that host's.
    if (from == nullptr)
        return 0;
    const in_addr_t addr = from->sin_addr.s_addr;
    if (strcasecmp(name, myname()) == 0)
        return isownaddr(addr);
    for (const trusted_host *e = trustedhosts; e != nullptr; e = e->next)
        if (strcasecmp(e->name, name) == 0 && hasaddr(*e, addr))
            return 1;
    return 0;
}

void prunetrusted(int force)
{
    if (trustgroup == nullptr || !mastercapable)
        return;
    const uint32_t now = trustticks();
    if (now < lastprune + PRUNEINTERVAL && !force)
        return;
    lastprune = now;
    trusted_host **link = &trustedhosts;
    while (trusted_host *e = *link) {
        if (e->permanent) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        std::free(e);
    }
}
