// The trusted hosts: whose masters and date changes this host believes.
#include "kairon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <syslog.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <strings.h>

const char *trustgroup;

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

bool hasaddr(const trusted_host &e, in_addr_t addr)
{
    for (std::size_t i = 0; i < e.naddrs; i++)
        if (e.addrs[i] == addr)
            return true;
    return false;
}

}  // namespace

uint32_t (*trustticks)() = processticks;

bool hastrusted() { return trustedhosts != nullptr; }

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
