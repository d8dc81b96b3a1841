// Start-up and role selection: options, the service socket, the interface
// walk that builds the network table, and the loop that enters a role.
#include "kairon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <paths.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

int tspsock = -1;
int icmpsock = -1;
int mastercapable;
int debugmode;
int resigned;
long replydelay;
long delay2;
in_port_t tspport;

void restartrole(int code) { throw role_restart{code}; }

namespace {

// How the kernel refuses a call for want of a right: EPERM mostly, EACCES
// from some calls (a raw socket, a file's permissions).
bool missingright(int err) { return err == EPERM || err == EACCES; }

constexpr const char *USAGE = "kairon: [-dtMR] [-i net|-n net] [-F host1 host2 ...]\n";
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

// As failsys, naming the capability when the kernel refused for want of it.
[[noreturn]] void failpriv(const char *prefix, const char *capability)
{
    const int err = errno;
    std::fprintf(stderr, "%s: %s%s\n", prefix, std::strerror(err), privhint(err, capability));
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
    while ((c = getopt(argc, argv, "MRtdn:i:F:G:K:UP:")) != -1) {
        switch (c) {
        case 'M':
            mastercapable = 1;
            break;
        case 'R':
            ratelearning = 1;
            break;
        case 't':
            tracing = 1;
            break;
        case 'd':
            debugmode = 1;
            break;
        case 'K':
            keyfile = optarg;
            break;
        case 'U':
            allowunkeyed = 1;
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
    if (allowunkeyed && keyfile == nullptr)
        fail("kairon: -U needs -K\n");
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
        failpriv("bind", "CAP_NET_BIND_SERVICE");
    }
}

// Seeds the random numbers, draws the first sequence number, and moves the
// clock's millisecond count onto the 5 ms grain of the waits.  A daemon that
// may not slew the clock could never correct it: it ends here rather than
// after its first round.
void seedandslew()
{
    timeval now;
    gettimeofday(&now, nullptr);
    srandom(static_cast<unsigned>(now.tv_sec + now.tv_usec));
    nextseq = static_cast<uint16_t>(random() & 0xffff);
    const long ms = now.tv_usec / 1000;
    timeval slew{0, -(ms % 5) * 1000};
    if (adjtime(&slew, nullptr) < 0 && missingright(errno))
        failpriv("kairon: cannot adjust the clock", "CAP_SYS_TIME");
}

// The measurement opens the raw socket only when the host becomes master,
// maybe hours after start-up: a master-capable daemon without the right to
// open one says so now.  Other failures may pass; the measurement reports them.
void proberawsocket()
{
    if (!mastercapable)
        return;
    const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s >= 0) {
        close(s);
        return;
    }
    if (missingright(errno))
        failpriv("kairon: cannot open raw socket", "CAP_NET_RAW");
}

// logwtmp fails silently: a clock step would go unrecorded.
void checkwtmp()
{
    if (faccessat(AT_FDCWD, _PATH_WTMP, W_OK, AT_EACCESS) == 0 || errno == ENOENT)
        return;
    const int err = errno;
    std::fprintf(stderr, "kairon: warning: cannot write %s: %s", _PATH_WTMP, std::strerror(err));
    struct stat st;
    const group *g = stat(_PATH_WTMP, &st) == 0 ? getgrgid(st.st_gid) : nullptr;
    if (missingright(err) && g != nullptr)
        std::fprintf(stderr, " (needs group %s)", g->gr_name);
    std::fputc('\n', stderr);
}

long randrange(long low, long high)
{
    const long r = random() & 0x7fffffff;
    return static_cast<long>(static_cast<double>(r) / 2147483647.0 *
                                 static_cast<double>(high - low) +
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

const char *privhint(int err, const char *capability)
{
    // Valid until the next call: the daemon has one thread, and every caller
    // formats its message at once.
    static std::array<char, 64> hint;
    if (!missingright(err))
        return "";
    std::snprintf(hint.data(), hint.size(), " (needs %s)", capability);
    return hint.data();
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

int kaironmain(int argc, char **argv)
{
    parseoptions(argc, argv);
    if (keyfile != nullptr)
        loadkeys();
    if (trustgroup != nullptr || hastrusted())
        mastercapable = 1;
    readhostname();
    if (hastrusted())
        addtrusted(myname(), 1);
    opensocket();
    seedandslew();
    proberawsocket();
    checkwtmp();
    resolvefilters();
    findnetworks();
    replydelay = randrange(1, 100000);
    delay2 = randrange(360, 900);
    if (!debugmode)
        daemon(0, 0);
    if (tracing)
        starttrace();
    openlog("kairon", LOG_CONS | LOG_PID, LOG_DAEMON);
    if (keyfile != nullptr)
        startsenders();
    startrate();

    int code = 0;
    for (;;) {
        try {
            selectrole(code);
        } catch (const role_restart &r) {
            code = r.code;
        }
    }
}
