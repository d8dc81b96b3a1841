// kairon_roundlimit ADDR...: for each address in turn one ICMP timestamp
// request and its reply, then for each address one 76-byte time-service
// message to port 525 and its acknowledgement (the order of a master's
// round: everybody measured, then everybody corrected); prints the whole
// time in microseconds and the number of hosts that answered both.  This is
// the least a round can cost per host, against the same responders.
#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int TIMEOUT_MS = 1000;

long long monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint16_t checksum(const unsigned char *p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

// Waits for a datagram from `from` that `wanted` accepts.
template <typename Accept>
bool await(int fd, in_addr from, Accept wanted)
{
    long long deadline = monotonic_us() + TIMEOUT_MS * 1000LL;
    unsigned char buf[1024];
    for (;;) {
        long long left = deadline - monotonic_us();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0)
            return false;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&sa), &len);
        if (n > 0 && sa.sin_addr.s_addr == from.s_addr && wanted(buf, static_cast<size_t>(n)))
            return true;
    }
}

bool icmp_exchange(int raw, in_addr to, uint16_t seq)
{
    unsigned char req[40]{};
    req[0] = 13;
    uint16_t id = static_cast<uint16_t>(getpid());
    std::memcpy(req + 4, &id, 2);
    std::memcpy(req + 6, &seq, 2);
    uint16_t sum = checksum(req, sizeof req);
    std::memcpy(req + 2, &sum, 2);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = to;
    if (sendto(raw, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return false;
    return await(raw, to, [&](const unsigned char *b, size_t n) {
        size_t hl = static_cast<size_t>(b[0] & 0x0f) * 4;
        return n >= hl + 20 && b[hl] == 14 && std::memcmp(b + hl + 4, req + 4, 4) == 0;
    });
}

bool udp_exchange(int udp, in_addr to, uint16_t seq)
{
    unsigned char msg[76]{};
    msg[0] = 1;  // ADJTIME of nothing
    msg[1] = 1;
    uint16_t nseq = htons(seq);
    std::memcpy(msg + 2, &nseq, 2);
    std::memcpy(msg + 12, "roundlimit", 10);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = to;
    sa.sin_port = htons(525);
    if (sendto(udp, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return false;
    return await(udp, to, [&](const unsigned char *b, size_t n) {
        return n >= 4 && b[0] == 2 && std::memcmp(b + 2, &nseq, 2) == 0;
    });
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<in_addr> hosts;
    for (int i = 1; i < argc; i++) {
        in_addr a{};
        if (inet_aton(argv[i], &a) == 0) {
            std::fprintf(stderr, "kairon_roundlimit: bad address %s\n", argv[i]);
            return 2;
        }
        hosts.push_back(a);
    }
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (raw < 0 || udp < 0) {
        std::perror("kairon_roundlimit: socket");
        return 1;
    }
    std::vector<bool> ok(hosts.size());
    long long start = monotonic_us();
    for (size_t i = 0; i < hosts.size(); i++)
        ok[i] = icmp_exchange(raw, hosts[i], static_cast<uint16_t>(i + 1));
    for (size_t i = 0; i < hosts.size(); i++)
        ok[i] = udp_exchange(udp, hosts[i], static_cast<uint16_t>(i + 1)) && ok[i];
    long long took = monotonic_us() - start;
    int answered = 0;
    for (bool b : ok)
        answered += b;
    std::printf("%lld %d\n", took, answered);
    return 0;
}
