// The ICMP timestamp measurement, against a simulated host behind a tun
// device in the test's own network namespace: the test decides every reply
// (its delay, the host's clock, faults), stamped from the virtual clock.
#include "mastertest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long DAY_MS = 86400000;
constexpr uint32_t MASTER_ADDR = 0x0a4d0001;  // 10.77.0.1, this end of the tun
constexpr uint32_t PEER_ADDR = 0x0a4d0002;    // 10.77.0.2, the simulated host

long long nowus()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

uint16_t sum16(const unsigned char *p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len % 2)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put32(unsigned char *p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

uint32_t get32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

struct Request {
    uint16_t ident;  // as it lies in the packet
    uint16_t seq;    // host order, as measure writes it
    uint32_t orig;   // ms since midnight
    long long atus;  // virtual time of arrival
};

// One datagram the simulated host sends back.
struct Reply {
    long rttms = 0;     // sent when the master's clock reaches orig + rttms
    long offsetms = 0;  // the host's clock minus the master's
    long inms = 0;      // one-way time of the request, for the host's stamps
    int type = 14;
    int seqdelta = 0;          // added to the request's sequence number
    int icmplen = 20;          // the kernel's own replies have 20 bytes
    int ipoptions = 0;         // bytes of IP options (NOPs)
    bool nonstandard = false;  // high bit in the receive stamp
};

using Behaviour = std::function<std::vector<Reply>(const Request &)>;

class TunHost {
public:
    explicit TunHost(Behaviour b) : behaviour(std::move(b))
    {
        if (access("/dev/net/tun", F_OK) != 0) {
            // isolate's /dev is a private tmpfs: the node goes with it.
            mkdir("/dev/net", 0755);
            mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200));
        }
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "/dev/net/tun: " << strerror(errno);
            return;
        }
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strcpy(ifr.ifr_name, "mtun0");
        if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
            ADD_FAILURE() << "TUNSETIFF: " << strerror(errno);
            return;
        }
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto *a = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(MASTER_ADDR);
        if (ioctl(s, SIOCSIFADDR, &ifr) < 0)
            ADD_FAILURE() << "SIOCSIFADDR: " << strerror(errno);
        a->sin_addr.s_addr = htonl(0xffffff00);
        if (ioctl(s, SIOCSIFNETMASK, &ifr) < 0)
            ADD_FAILURE() << "SIOCSIFNETMASK: " << strerror(errno);
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
            ADD_FAILURE() << "SIOCSIFFLAGS: " << strerror(errno);
        close(s);
        thread = std::thread([this] { serve(); });
    }

    ~TunHost()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }

    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> l(lock);
        return seen;
    }

    static sockaddr_in address()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(PEER_ADDR);
        a.sin_port = htons(525);
        return a;
    }

private:
    void serve()
    {
        unsigned char pkt[2048];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(fd, pkt, sizeof pkt);
            if (n < 20 || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_ICMP)
                continue;
            int hl = (pkt[0] & 0x0f) * 4;
            if (n < hl + 20 || pkt[hl] != 13 || get32(pkt + 16) != PEER_ADDR)
                continue;
            const unsigned char *icmp = pkt + hl;
            Request r{};
            std::memcpy(&r.ident, icmp + 4, 2);
            std::memcpy(&r.seq, icmp + 6, 2);
            r.orig = get32(icmp + 8);
            r.atus = nowus();
            {
                std::lock_guard<std::mutex> l(lock);
                seen.push_back(r);
            }
            for (const Reply &rep : behaviour(r))
                send(r, rep);
        }
    }

    void send(const Request &r, const Reply &rep)
    {
        // Wait until the master's clock shows orig + rtt, a little past the
        // millisecond, so that its receive stamp is exactly that.
        long long daystart = nowus() / 1000 / DAY_MS * DAY_MS;
        long long due = (daystart + r.orig + rep.rttms) * 1000 + 200;
        long long wait = due - nowus();
        if (rep.rttms > 0 && wait > 0 && wait < 5000000)
            std::this_thread::sleep_for(std::chrono::microseconds(wait));

        unsigned char out[128]{};
        int hl = 20 + rep.ipoptions;
        int total = hl + rep.icmplen;
        out[0] = static_cast<unsigned char>(0x40 | hl / 4);
        out[2] = static_cast<unsigned char>(total >> 8);
        out[3] = static_cast<unsigned char>(total);
        out[8] = 64;
        out[9] = IPPROTO_ICMP;
        put32(out + 12, PEER_ADDR);
        put32(out + 16, MASTER_ADDR);
        std::memset(out + 20, 1, static_cast<size_t>(rep.ipoptions));  // NOP options
        uint16_t hsum = sum16(out, static_cast<size_t>(hl));
        out[10] = static_cast<unsigned char>(hsum >> 8);
        out[11] = static_cast<unsigned char>(hsum);

        unsigned char icmp[20]{};
        icmp[0] = static_cast<unsigned char>(rep.type);
        std::memcpy(icmp + 4, &r.ident, 2);
        auto seq = static_cast<uint16_t>(r.seq + rep.seqdelta);
        std::memcpy(icmp + 6, &seq, 2);
        put32(icmp + 8, r.orig);
        auto stamp =
            static_cast<uint32_t>(((r.orig + rep.offsetms + rep.inms) % DAY_MS + DAY_MS) % DAY_MS);
        put32(icmp + 12, rep.nonstandard ? stamp | 0x80000000u : stamp);
        put32(icmp + 16, stamp);
        uint16_t csum = sum16(icmp, sizeof icmp);
        icmp[2] = static_cast<unsigned char>(csum >> 8);
        icmp[3] = static_cast<unsigned char>(csum);
        std::memcpy(out + hl, icmp, static_cast<size_t>(std::min(rep.icmplen, 20)));
        if (write(fd, out, static_cast<size_t>(total)) != total)
            ADD_FAILURE() << "tun write: " << strerror(errno);
    }

    Behaviour behaviour;
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Request> seen;
};

class Measure : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("VCLOCK_STATE") == nullptr)
            GTEST_FAIL() << "run me under tests/lab/isolate";
        mastertest::opentrace();
        icmpseqbase = 1000;
    }
    void TearDown() override { mastertest::closetrace(); }

    int run(const char *name, long maxwait = 3000)
    {
        sockaddr_in a = TunHost::address();
        return measure(maxwait, 100, name, &a);
    }
};

TEST_F(Measure, AheadWithSymmetricDelay)
{
    // 1500 ms ahead, about 10 ms each way: every answer counts, five of them.
    // (11 ms in and 10 out, so that a receive stamp one millisecond late
    // still gives 1500 after the halving.)
    TunHost host([](const Request &) {
        return std::vector<Reply>{{.rttms = 21, .offsetms = 1500, .inms = 11}};
    });
    EXPECT_EQ(run("ahead"), MEASURE_OK);
    // Exact unless every one of the five replies was held up by a busy
    // machine: the fastest way back counts.
    EXPECT_NEAR(measureddelta, 1500, 3);
    EXPECT_EQ(host.requests().size(), 5u);
    char want[80];
    snprintf(want, sizeof want, "measured delta %4d, 5 trials to 10.77.0.2       ahead\n",
             measureddelta);
    EXPECT_EQ(mastertest::taketrace(), want);
    EXPECT_EQ(icmpseqbase, 1010);
}

TEST_F(Measure, FastHostTakesOneExchange)
{
    // Answered at once, so that the whole 8 ms of the fast path are left
    // for a busy machine's scheduling.
    TunHost host([](const Request &) { return std::vector<Reply>{{.offsetms = -250}}; });
    EXPECT_EQ(run("fast"), MEASURE_OK);
    // out = -250, back = rtt + 250 → (out - back) / 2 = -250 - rtt / 2, and
    // the fast path means rtt ≤ 8.
    EXPECT_GE(measureddelta, -254);
    EXPECT_LE(measureddelta, -250);
    EXPECT_EQ(host.requests().size(), 1u);
    char want[80];
    snprintf(want, sizeof want, "measured delta %4d, 1 trials to 10.77.0.2       fast\n",
             measureddelta);
    EXPECT_EQ(mastertest::taketrace(), want);
}

TEST_F(Measure, SilentHost)
{
    struct {
        long maxwait;
        size_t requests;
    } cases[] = {{3000, 10}, {500, 5}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.maxwait);
        TunHost host([](const Request &) { return std::vector<Reply>{}; });
        long long start = nowus();
        EXPECT_EQ(run("silent", c.maxwait), MEASURE_NOREPLY);
        long long took = nowus() - start;
        EXPECT_EQ(measureddelta, DELTA_NONE);
        std::vector<Request> seen = host.requests();
        EXPECT_EQ(seen.size(), c.requests);
        for (size_t i = 1; i < seen.size(); i++)
            EXPECT_NEAR(seen[i].atus - seen[i - 1].atus, 100000, 50000);
        EXPECT_NEAR(took, c.maxwait * 1000, 300000);
        char want[80];
        snprintf(want, sizeof want, "measure: silent failed after %zu trials\n", c.requests);
        EXPECT_EQ(mastertest::taketrace(), want);
        EXPECT_TRUE(mastertest::syslogsays("measure: silent did not respond"));
    }
}

TEST_F(Measure, NonStandardReceiveStamp)
{
    TunHost host(
        [](const Request &) { return std::vector<Reply>{{.rttms = 1, .nonstandard = true}}; });
    EXPECT_EQ(run("odd"), MEASURE_NONSTD);
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(mastertest::taketrace(), "measure: odd failed after 1 trials\n");
    EXPECT_TRUE(mastertest::syslogsays("measure: odd did not respond"));
}

TEST_F(Measure, MidnightBetweenTheStamps)
{
    // The master's clock just before its midnight and a host 100 ms ahead,
    // or just after it and a host 100 ms behind: the host's receive stamp
    // falls on the other side of midnight (with room for a slow send).
    struct {
        long startms;  // the master's clock, ms since its midnight (negative: before)
        long offset;
        uint32_t origlow, orighigh;  // where the request's stamp must lie
    } cases[] = {{-40, 100, DAY_MS - 40, DAY_MS}, {10, -100, 10, 100}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.offset);
        TunHost host([&](const Request &) {
            return std::vector<Reply>{{.rttms = 0, .offsetms = c.offset}};
        });
        long long midnightus = (nowus() / 1000000 / 86400 + 1) * 86400 * 1000000LL;
        long long startus = midnightus + c.startms * 1000;
        timeval t{static_cast<time_t>(startus / 1000000),
                  static_cast<suseconds_t>(startus % 1000000)};
        ASSERT_EQ(settimeofday(&t, nullptr), 0);
        EXPECT_EQ(run("wrap"), MEASURE_OK);
        EXPECT_NEAR(measureddelta, c.offset, 4);
        ASSERT_FALSE(host.requests().empty());
        uint32_t orig = host.requests()[0].orig;
        EXPECT_TRUE(orig >= c.origlow && orig < c.orighigh) << orig;
    }
}

TEST_F(Measure, ForeignRepliesAreIgnored)
{
    // Each fault comes first, from a host 5000 ms off; the true answer (100 ms
    // ahead) follows and is the only one counted.
    struct {
        const char *what;
        Reply fault;
    } cases[] = {
        {"stale sequence number", {.offsetms = 5000, .seqdelta = -1}},
        {"future sequence number", {.offsetms = 5000, .seqdelta = 1}},
        {"echo reply", {.offsetms = 5000, .type = 0}},
        {"short datagram", {.offsetms = 5000, .icmplen = 12}},
        {"header options leave no room for the stamps",
         {.offsetms = 5000, .icmplen = 16, .ipoptions = 4}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TunHost host([&](const Request &) {
            return std::vector<Reply>{c.fault, {.offsetms = 100}};
        });
        EXPECT_EQ(run("mixed"), MEASURE_OK);
        // Usually the fast path (one request, rtt <= 8 ms, 100 - rtt / 2); a
        // busy machine may need more requests.  Either way the fault, 5 s off,
        // must not have counted.
        EXPECT_GE(host.requests().size(), 1u);
        EXPECT_GE(measureddelta, 90);
        EXPECT_LE(measureddelta, 100);
        mastertest::taketrace();
    }
}

TEST_F(Measure, SequenceNumbersWrap)
{
    // The requests carry 65530..65535 and then 0..3; answers to the wrapped
    // numbers fall outside 65530..(current) and are ignored.
    icmpseqbase = 65530;
    TunHost host([](const Request &r) {
        if (r.seq >= 65530)
            return std::vector<Reply>{};
        return std::vector<Reply>{{.rttms = 1, .offsetms = 7}};
    });
    EXPECT_EQ(run("wrapping", 1200), MEASURE_NOREPLY);
    std::vector<uint16_t> seqs;
    for (const Request &r : host.requests())
        seqs.push_back(r.seq);
    EXPECT_EQ(seqs, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3}));
    EXPECT_EQ(icmpseqbase, 4);
    mastertest::taketrace();
}

}  // namespace
