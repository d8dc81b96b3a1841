// simprobe: one clock, socket or timer call per run, for the simulator's own
// tests.  Every result is a line on standard output.
//
//   simprobe clock                 the clocks: realtime and monotonic ns, host name
//   simprobe sleep SECONDS         the clocks before and after a nanosleep
//   simprobe freq PPM              adjtimex ADJ_FREQUENCY, then the frequency read back
//   simprobe slew US               adjtime, then the slew still pending
//   simprobe icmp ADDR             one ICMP timestamp exchange: the stamps
//   simprobe listen PORT COUNT     COUNT datagrams received on PORT: sender and text
//   simprobe send ADDR PORT TEXT   one datagram (broadcast allowed)
//   simprobe ifaces                the interface list (SIOCGIFCONF)
//   simprobe uncovered CALL        alarm, timerfd, tcp or getifaddrs: must not return
//   simprobe spin                  computes for good without a call
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The probe's arguments come from the tests: a malformed one is their mistake,
// reported with status 2.
[[noreturn]] void badargument(const char *text)
{
    std::fprintf(stderr, "simprobe: bad argument: %s\n", text);
    std::exit(2);
}

long whole(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        badargument(text);
    return n;
}

double real(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0')
        badargument(text);
    return v;
}

// Every line goes to the test at once; if it cannot, the test is gone.
void flushout()
{
    if (std::fflush(stdout) != 0)
        std::exit(1);
}

long long ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void clocks()
{
    char name[65] = {};
    gethostname(name, sizeof name - 1);
    std::printf("realtime %lld mono %lld host %s\n", ns(CLOCK_REALTIME), ns(CLOCK_MONOTONIC), name);
}

uint16_t checksum(const unsigned char *p, int n)
{
    uint32_t sum = 0;
    for (int i = 0; i + 1 < n; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

int icmp(const char *addr)
{
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        std::perror("socket");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &to.sin_addr);
    unsigned char req[20] = {13};
    timeval now;
    gettimeofday(&now, nullptr);
    uint32_t orig = htonl(static_cast<uint32_t>((now.tv_sec % 86400) * 1000 + now.tv_usec / 1000));
    std::memcpy(req + 8, &orig, 4);
    uint16_t sum = checksum(req, 20);
    std::memcpy(req + 2, &sum, 2);
    sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval wait{2, 0};
    if (select(s + 1, &r, nullptr, nullptr, &wait) <= 0) {
        std::printf("no reply\n");
        return 2;
    }
    unsigned char buf[200];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    gettimeofday(&now, nullptr);
    uint32_t back = static_cast<uint32_t>((now.tv_sec % 86400) * 1000 + now.tv_usec / 1000);
    int hl = (buf[0] & 15) * 4;
    uint32_t st[3];
    std::memcpy(st, buf + hl + 8, 12);
    std::printf("len %zd type %d orig %u rcvd %u xmit %u back %u sum %u\n", n, buf[hl],
                ntohl(st[0]), ntohl(st[1]), ntohl(st[2]), back, checksum(buf + hl, 20));
    return 0;
}

int receive(int port, int count)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        std::perror("bind");
        return 1;
    }
    for (int i = 0; i < count; i++) {
        char buf[100] = {};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
        std::printf("from %s:%d %.*s\n", inet_ntoa(from.sin_addr), ntohs(from.sin_port),
                    static_cast<int>(n), buf);
        flushout();
    }
    return 0;
}

int transmit(const char *addr, int port, const char *text)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    ssize_t n = sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::printf("sent %zd\n", n);
    return n < 0;
}

int ifaces()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    char buf[2048];
    ifconf ifc{};
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(s, SIOCGIFCONF, &ifc) < 0)
        return 1;
    for (int off = 0; off + static_cast<int>(sizeof(ifreq)) <= ifc.ifc_len; off += sizeof(ifreq)) {
        ifreq r;
        std::memcpy(&r, buf + off, sizeof r);
        sockaddr_in a;
        std::memcpy(&a, &r.ifr_addr, sizeof a);
        std::string addr = inet_ntoa(a.sin_addr);
        ioctl(s, SIOCGIFFLAGS, &r);
        int flags = r.ifr_flags;
        ioctl(s, SIOCGIFNETMASK, &r);
        std::memcpy(&a, &r.ifr_netmask, sizeof a);
        std::printf("%s %s mask %s%s%s\n", r.ifr_name, addr.c_str(), inet_ntoa(a.sin_addr),
                    flags & IFF_BROADCAST ? " broadcast" : "",
                    flags & IFF_POINTOPOINT ? " pointtopoint" : "");
    }
    return 0;
}
}  // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "clock") {
        clocks();
    } else if (cmd == "sleep" && argc > 2) {
        clocks();
        const double s = real(argv[2]);
        const auto whole_s = static_cast<time_t>(s);
        timespec t{whole_s, static_cast<long>((s - static_cast<double>(whole_s)) * 1e9)};
        nanosleep(&t, nullptr);
        clocks();
    } else if (cmd == "freq" && argc > 2) {
        timex tx{};
        tx.modes = ADJ_FREQUENCY;
        tx.freq = static_cast<long>(real(argv[2]) * 65536);
        int r = adjtimex(&tx);
        timex rd{};
        adjtimex(&rd);
        std::printf("set %d freq %ld\n", r, rd.freq);
    } else if (cmd == "slew" && argc > 2) {
        long us = whole(argv[2]);
        timeval d{us / 1000000, us % 1000000};
        timeval old{};
        adjtime(&d, nullptr);
        adjtime(nullptr, &old);
        std::printf("pending %ld\n", old.tv_sec * 1000000 + old.tv_usec);
    } else if (cmd == "icmp" && argc > 2) {
        return icmp(argv[2]);
    } else if (cmd == "listen" && argc > 3) {
        return receive(static_cast<int>(whole(argv[2])), static_cast<int>(whole(argv[3])));
    } else if (cmd == "send" && argc > 4) {
        return transmit(argv[2], static_cast<int>(whole(argv[3])), argv[4]);
    } else if (cmd == "ifaces") {
        return ifaces();
    } else if (cmd == "spin") {
        clocks();
        flushout();
        volatile unsigned long n = 0;
        for (;;)
            n = n + 1;
    } else if (cmd == "uncovered" && argc > 2) {
        std::string what = argv[2];
        std::printf("calling %s\n", what.c_str());
        flushout();
        if (what == "alarm")
            alarm(5);
        else if (what == "timerfd")
            timerfd_create(CLOCK_REALTIME, 0);
        else if (what == "tcp")
            socket(AF_INET, SOCK_STREAM, 0);
        else if (what == "getifaddrs") {
            ifaddrs *a;
            getifaddrs(&a);
        }
        std::printf("returned\n");
    } else {
        std::fputs("usage: simprobe clock|sleep S|freq PPM|slew US|icmp ADDR|listen PORT N|"
                   "send ADDR PORT TEXT|ifaces|uncovered CALL|spin\n",
                   stderr);
        return 2;
    }
    return 0;
}
