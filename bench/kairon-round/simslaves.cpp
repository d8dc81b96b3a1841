// kairon_simslaves MASTER_ADDR ADDR...: many simulated slaves in one lab
// host.  One UDP socket on ADDR:525 per address answers corrections as a
// slave's receive queue does, and one wildcard socket hears the master's
// broadcasts.  (The host's own ICMP responder answers the timestamp requests
// to all its addresses.)
//
// With SIMSLAVES_KEY=ID:HEXSECRET in the environment every datagram they
// send carries the trailer of a keyed host (signed with that key), as a
// daemon started with -K sends it, and they answer the master's signed
// TIMEREQ as a keyed slave does: a signed TIMEREPLY with the kernel's receive
// stamp of the request and the time from it to the reply's sending.  (They do
// not check the request's MAC: what the master sees on the wire is the same.)
//
// Commands on standard input, one answer line each:
//     waitmaster    "master" once a MASTERUP has been heard
//     enrol N       the next N hosts send SLAVEUP: "enrolled TOTAL"
//     round         sends TEST, waits for the master's loop probe that ends
//                   the round: "round MICROSECONDS CORRECTED_HOSTS
//                   INSIDE_MICROSECONDS EXCHANGE_REPLIES"
//
// With SIMSLAVES_TAP=1, INSIDE is the part of the round that the master's
// datagrams spent in this lab host, waiting for their answers: from each
// request's arrival on the host's interface to its answer's departure (ICMP
// replies of the host's responder, ACKs and TIMEREPLYs of the simulated
// hosts alike), as a packet socket sees them with the kernel's time stamps.
// What is left of the round is the master's own time and the wire's.
// Without it, INSIDE is 0 and the host has no tap (which costs the kernel a
// copy of every datagram).
//
// The hosts answer from compiled code, as a slave daemon does: the round's
// time is the master's and the wire's, not an interpreter's.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nettle/hmac.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint16_t PORT = 525;
constexpr uint8_t ADJTIME = 1, ACK = 2, SETTIME = 5, MASTERUP = 6, SLAVEUP = 7, QUIT = 13,
                  TRACEON = 17, TRACEOFF = 18, TEST = 21, LOOP = 24, TIMEREQ = 25, TIMEREPLY = 26;
constexpr uint8_t VERSION = 1;
constexpr std::size_t ENROL_BATCH = 20;
constexpr int ENROL_PAUSE_MS = 20;  // between batches

constexpr std::size_t MESSAGE_LEN = 76;
constexpr std::size_t NAME_AT = 12;  // the name field, after type, version, seq and time
constexpr std::size_t TRAILER_MAC = 20;
constexpr std::size_t SIGNED_LEN = MESSAGE_LEN + TRAILER_MAC + SHA256_DIGEST_SIZE;
constexpr std::size_t EXCHANGE_NAMELEN = 56;  // the reply's name; its turnaround follows
constexpr int64_t NS = 1000000000;
constexpr int TAP_BUFFER = 32 << 20;  // a round over 1000 hosts passes about 5000 datagrams

using datagram = std::array<uint8_t, SIGNED_LEN>;

bool acked(uint8_t type)
{
    return type == ADJTIME || type == SETTIME || type == QUIT || type == TRACEON ||
           type == TRACEOFF;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 3; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v & 0xff);
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v & 0xff);
}

int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * NS + ts.tv_nsec;
}

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * NS + ts.tv_nsec;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "kairon_simslaves: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "kairon_simslaves: %s\nusage: kairon_simslaves MASTER_ADDR ADDR...\n",
                 why);
    std::exit(2);
}

// The key of SIMSLAVES_KEY and the guard of the next datagram signed with it.
class signer {
public:
    // "ID:HEXSECRET"; none for a text that is not one.
    static std::optional<signer> from(std::string_view text)
    {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        const std::string id(text.substr(0, colon));
        char *end = nullptr;
        const unsigned long long n = std::strtoull(id.c_str(), &end, 10);
        const std::string_view hex = text.substr(colon + 1);
        if (*end != '\0' || n == 0 || n > 0xffffffffULL || hex.empty() || hex.size() % 2 != 0)
            return std::nullopt;
        std::vector<uint8_t> secret;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const std::string pair(hex.substr(i, 2));
            const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
            if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])))
                return std::nullopt;
            secret.push_back(static_cast<uint8_t>(b));
        }
        return signer(static_cast<uint32_t>(n), secret);
    }

    // The message (MESSAGE_LEN bytes of out) with a keyed host's trailer:
    // marker, key id, guard, destination, and the HMAC-SHA256 over message,
    // trailer and the sender's address and port.
    std::size_t sign(datagram &out, in_addr src, in_addr dst)
    {
        uint8_t *t = out.data() + MESSAGE_LEN;
        std::fill(t, out.end(), uint8_t{0});
        t[0] = 0x6b;
        t[1] = 0x61;
        t[2] = 1;
        put32(t + 4, id_);
        put64(t + 8, ++guard_);
        std::memcpy(t + 16, &dst.s_addr, 4);
        std::array<uint8_t, 6> sender{};
        std::memcpy(sender.data(), &src.s_addr, 4);
        sender[4] = static_cast<uint8_t>(PORT >> 8);
        sender[5] = static_cast<uint8_t>(PORT & 0xff);
        hmac_sha256_update(&ctx_, MESSAGE_LEN + TRAILER_MAC, out.data());
        hmac_sha256_update(&ctx_, sender.size(), sender.data());
        // The digest leaves the state ready for the next datagram.
        hmac_sha256_digest(&ctx_, SHA256_DIGEST_SIZE, t + TRAILER_MAC);
        return SIGNED_LEN;
    }

private:
    signer(uint32_t id, const std::vector<uint8_t> &secret)
        : id_(id), guard_(static_cast<uint64_t>(realtime_ns() / NS) << 32)
    {
        hmac_sha256_set_key(&ctx_, secret.size(), secret.data());
    }

    uint32_t id_;
    uint64_t guard_;  // its epoch is the time of day at start, as a restart would take
    hmac_sha256_ctx ctx_{};
};

std::optional<signer> key;

// A message of type with seq (network order) and name; signed when keyed.
std::size_t message(datagram &out, uint8_t type, uint16_t netseq, std::string_view name,
                    in_addr src, in_addr dst)
{
    out.fill(0);
    out[0] = type;
    out[1] = VERSION;
    std::memcpy(out.data() + 2, &netseq, 2);
    std::memcpy(out.data() + NAME_AT, name.data(), std::min(name.size(), MESSAGE_LEN - NAME_AT));
    return key ? key->sign(out, src, dst) : MESSAGE_LEN;
}

// The kernel's receive stamp in ns (the lab's clock library has put it on
// the host's virtual clock); the time of day without one.
int64_t receive_stamp(msghdr &m)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return int64_t{ts.tv_sec} * NS + ts.tv_nsec;
        }
    }
    return realtime_ns();
}

// One datagram with its sender's address and the control messages that
// carry its receive stamp.  Not to be copied: the header points into it.
template <class Address>
struct stamped_datagram {
    Address from{};
    msghdr m{};

    stamped_datagram() = default;
    stamped_datagram(const stamped_datagram &) = delete;
    stamped_datagram &operator=(const stamped_datagram &) = delete;

    ssize_t receive(int fd, void *buf, std::size_t len)
    {
        from = Address{};
        iov_ = iovec{buf, len};
        m = msghdr{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov_;
        m.msg_iovlen = 1;
        m.msg_control = control_.data();
        m.msg_controllen = control_.size();
        return recvmsg(fd, &m, 0);
    }
    int64_t stamp() { return receive_stamp(m); }

private:
    iovec iov_{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control_{};
};

// A keyed slave's TIMEREPLY: the request's seq, its receive stamp t2 in
// (s, ns), the name, and the ns from t2 to the sending, taken last before
// signing, as a slave does.
std::size_t time_reply(datagram &out, uint16_t netseq, std::string_view name, int64_t t2,
                       in_addr src, in_addr dst)
{
    out.fill(0);
    out[0] = TIMEREPLY;
    out[1] = VERSION;
    std::memcpy(out.data() + 2, &netseq, 2);
    put32(out.data() + 4, static_cast<uint32_t>(t2 / NS));
    put32(out.data() + 8, static_cast<uint32_t>(t2 % NS));
    std::memcpy(out.data() + NAME_AT, name.data(), std::min(name.size(), EXCHANGE_NAMELEN - 1));
    const int64_t turnaround = std::clamp<int64_t>(realtime_ns() - t2, 0, 0xffffffff);
    put32(out.data() + NAME_AT + EXCHANGE_NAMELEN, static_cast<uint32_t>(turnaround));
    return key->sign(out, src, dst);
}

// The host's IP datagrams on its interface, both ways, with their kernel
// time stamps: how long the requests to the simulated addresses stayed here
// before their answers left.
class tap {
public:
    tap(const std::vector<in_addr> &addrs, const char *ifname)
    {
        for (in_addr a : addrs)
            addrs_.insert(a.s_addr);
        // Only a tap of every protocol sees the datagrams that leave.
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        const int one = 1;
        if (fd_ < 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &TAP_BUFFER, sizeof TAP_BUFFER) < 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0)
            fail("the tap's socket");
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        if (sll.sll_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
            fail(ifname);
    }
    tap(const tap &) = delete;
    tap &operator=(const tap &) = delete;
    ~tap() { close(fd_); }

    // The time requests to the simulated addresses waited here for their
    // answers since the last call; one request is open per address at a
    // time, as the master asks one host after the other.
    int64_t inside_ns()
    {
        std::unordered_map<in_addr_t, int64_t> asked;
        int64_t total = 0;
        stamped_datagram<sockaddr_ll> got;
        for (;;) {
            std::array<uint8_t, 20> header{};
            const ssize_t n = got.receive(fd_, header.data(), header.size());
            if (n < 0)
                return total;
            const sockaddr_ll &where = got.from;
            if (ntohs(where.sll_protocol) != ETH_P_IP || n < static_cast<ssize_t>(header.size()))
                continue;
            in_addr_t src = 0;
            in_addr_t dst = 0;
            std::memcpy(&src, header.data() + 12, 4);
            std::memcpy(&dst, header.data() + 16, 4);
            const int64_t stamp = got.stamp();
            if (where.sll_pkttype != PACKET_OUTGOING && addrs_.count(dst) != 0) {
                asked[dst] = stamp;
            } else if (where.sll_pkttype == PACKET_OUTGOING) {
                auto it = asked.find(src);
                if (it != asked.end()) {
                    total += stamp - it->second;
                    asked.erase(it);
                }
            }
        }
    }

private:
    int fd_ = -1;
    std::unordered_set<in_addr_t> addrs_;
};

struct host {
    int fd;
    std::string name;
    in_addr addr;
};

void say(const char *format, auto... args)
{
    std::printf(format, args...);
    if (std::fflush(stdout) != 0)
        std::exit(1);  // nobody reads the answers any more
}

in_addr address(const char *text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        usage((std::string("not an IPv4 address: ") + text).c_str());
    return a;
}

int udp_socket(in_addr addr, bool stamps)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0 ||
        (stamps && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0))
        fail("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(PORT);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        fail(inet_ntoa(addr));
    return fd;
}

void send_to(int fd, const datagram &d, std::size_t len, const sockaddr_in &to)
{
    // A lost datagram is the master's to retry, as on a real network.
    (void)sendto(fd, d.data(), len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

class simulation {
public:
    simulation(in_addr master, const std::vector<in_addr> &addrs)
    {
        master_.sin_family = AF_INET;
        master_.sin_addr = master;
        master_.sin_port = htons(PORT);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            fail("epoll_create1");
        std::array<char, 24> name{};
        for (std::size_t i = 0; i < addrs.size(); i++) {
            std::snprintf(name.data(), name.size(), "s%04zu", i);
            hosts_.push_back(host{udp_socket(addrs[i], key.has_value()), name.data(), addrs[i]});
            watch(hosts_.back().fd, i);
        }
        wild_ = udp_socket(in_addr{htonl(INADDR_ANY)}, false);
        watch(wild_, WILD);
        watch(STDIN_FILENO, INPUT);
        corrected_.resize(hosts_.size());
        const char *want_tap = std::getenv("SIMSLAVES_TAP");
        if (want_tap != nullptr && std::string_view(want_tap) == "1")
            tap_.emplace(addrs, "eth0");
    }
    simulation(const simulation &) = delete;
    simulation &operator=(const simulation &) = delete;
    ~simulation()
    {
        for (const host &h : hosts_)
            close(h.fd);
        close(wild_);
        close(epoll_);
    }

    // Serves until standard input ends.
    void run()
    {
        say("ready\n");
        std::array<epoll_event, 64> events{};
        for (;;) {
            enrol_batch();
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                     enrolling() ? ENROL_PAUSE_MS : -1);
            if (n < 0 && errno != EINTR)
                fail("epoll_wait");
            for (int i = 0; i < n; i++) {
                const uint64_t which = events[static_cast<std::size_t>(i)].data.u64;
                if (which == INPUT) {
                    if (!read_commands())
                        return;
                } else if (which == WILD) {
                    hear_broadcasts();
                } else {
                    answer(hosts_[which]);
                }
            }
        }
    }

private:
    static constexpr uint64_t WILD = ~uint64_t{0};
    static constexpr uint64_t INPUT = WILD - 1;

    void watch(int fd, uint64_t which)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = which;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0)
            fail("epoll_ctl");
    }

    bool enrolling() const { return enrolnext_ < enrolend_; }

    // Slaves answer a MASTERUP at random moments; a burst of hundreds would
    // only overflow the master's socket buffer.
    void enrol_batch()
    {
        if (!enrolling())
            return;
        const std::size_t end = std::min(enrolend_, enrolnext_ + ENROL_BATCH);
        datagram d{};
        for (; enrolnext_ < end; enrolnext_++) {
            const host &h = hosts_[enrolnext_];
            send_to(h.fd, d, message(d, SLAVEUP, 0, h.name, h.addr, master_.sin_addr), master_);
        }
        if (!enrolling())
            say("enrolled %zu\n", enrolend_);
    }

    // Whole lines of standard input; false at its end.
    bool read_commands()
    {
        std::array<char, 4096> buf{};
        const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        if (n == 0)
            return false;
        input_.append(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = input_.find('\n')) != std::string::npos;) {
            command(std::string_view(input_).substr(0, nl));
            input_.erase(0, nl + 1);
        }
        return true;
    }

    void command(std::string_view line)
    {
        const std::size_t space = line.find(' ');
        const std::string_view cmd = line.substr(0, space);
        const std::string_view arg = space == std::string_view::npos ? "" : line.substr(space + 1);
        std::size_t count = 0;
        const auto parsed = std::from_chars(arg.data(), arg.data() + arg.size(), count);
        const bool isnumber =
            !arg.empty() && parsed.ec == std::errc{} && parsed.ptr == arg.data() + arg.size();
        if (cmd == "waitmaster") {
            if (master_seen_)
                say("master\n");
            else
                waiting_master_ = true;
        } else if (cmd == "enrol" && isnumber) {
            enrolnext_ = enrolend_;
            enrolend_ = std::min(hosts_.size(), enrolend_ + count);
            if (!enrolling())
                say("enrolled %zu\n", enrolend_);
        } else if (cmd == "round") {
            start_round();
        } else {
            std::fprintf(stderr, "kairon_simslaves: unknown command: %.*s\n",
                         static_cast<int>(line.size()), line.data());
        }
    }

    void start_round()
    {
        std::fill(corrected_.begin(), corrected_.end(), false);
        ncorrected_ = 0;
        replies_ = 0;
        if (tap_)
            tap_->inside_ns();  // what came before the round
        round_start_ = monotonic_ns();
        const host &h = hosts_[0];
        datagram d{};
        send_to(h.fd, d, message(d, TEST, 0, h.name, h.addr, master_.sin_addr), master_);
    }

    void hear_broadcasts()
    {
        std::array<uint8_t, SIGNED_LEN> buf{};
        for (;;) {
            sockaddr_in from{};
            socklen_t fromlen = sizeof from;
            const ssize_t n = recvfrom(wild_, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromlen);
            if (n < 0)
                return;
            if (n < 4)
                continue;
            if (buf[0] == MASTERUP && !master_seen_) {
                master_seen_ = true;
                if (waiting_master_)
                    say("master\n");
            } else if (buf[0] == LOOP && round_start_ >= 0 &&
                       from.sin_addr.s_addr == master_.sin_addr.s_addr) {
                const int64_t took = monotonic_ns() - round_start_;
                round_start_ = -1;
                say("round %lld %zu %lld %zu\n", static_cast<long long>(took / 1000), ncorrected_,
                    static_cast<long long>(tap_ ? tap_->inside_ns() / 1000 : 0), replies_);
            }
        }
    }

    // Everything that came to one simulated host, answered.
    void answer(const host &h)
    {
        std::array<uint8_t, SIGNED_LEN> buf{};
        datagram out{};
        stamped_datagram<sockaddr_in> got;
        for (;;) {
            const ssize_t n = got.receive(h.fd, buf.data(), buf.size());
            if (n < 0)
                return;
            const sockaddr_in &from = got.from;
            if (n < 4)
                continue;
            const uint8_t type = buf[0];
            uint16_t netseq = 0;
            std::memcpy(&netseq, buf.data() + 2, 2);
            if (acked(type)) {
                send_to(h.fd, out, message(out, ACK, netseq, h.name, h.addr, from.sin_addr), from);
                const std::size_t i = static_cast<std::size_t>(&h - hosts_.data());
                if ((type == ADJTIME || type == SETTIME) && !corrected_[i]) {
                    corrected_[i] = true;
                    ncorrected_++;
                }
            } else if (type == TIMEREQ && key && static_cast<std::size_t>(n) == SIGNED_LEN &&
                       (got.m.msg_flags & MSG_TRUNC) == 0) {
                const int64_t t2 = got.stamp();
                send_to(h.fd, out, time_reply(out, netseq, h.name, t2, h.addr, from.sin_addr),
                        from);
                replies_++;
            }
        }
    }

    sockaddr_in master_{};
    int epoll_ = -1;
    int wild_ = -1;
    std::vector<host> hosts_;
    std::optional<tap> tap_;
    std::string input_;
    std::size_t enrolnext_ = 0;  // hosts [enrolnext_, enrolend_) still send SLAVEUP
    std::size_t enrolend_ = 0;
    bool master_seen_ = false;
    bool waiting_master_ = false;
    int64_t round_start_ = -1;  // monotonic ns, while a round runs
    std::vector<bool> corrected_;
    std::size_t ncorrected_ = 0;
    std::size_t replies_ = 0;  // TIMEREPLYs sent in this round
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        usage("a master's address and at least one host's");
    const in_addr master = address(argv[1]);
    std::vector<in_addr> addrs;
    for (int i = 2; i < argc; i++)
        addrs.push_back(address(argv[i]));
    const char *keytext = std::getenv("SIMSLAVES_KEY");
    if (keytext != nullptr) {
        key = signer::from(keytext);
        if (!key)
            usage("SIMSLAVES_KEY is not ID:HEXSECRET");
    }
    simulation sim(master, addrs);
    sim.run();
    return 0;
}
