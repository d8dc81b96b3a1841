// Corrections: the local clock's slew and step, what each controlled host is
// sent, and how unanswered hosts are counted and dropped.  The clock calls
// reach the lab's virtual clock (the test runs under tests/lab/isolate).
#include "mastertest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Widening tv_sec before the multiplication keeps microseconds since 1970 from overflowing.
// Negative times with a non-negative tv_usec come out right too: {-10, 500000} gives -9500000.
long long tvus(const timeval &t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; }

timeval timeofday()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return t;
}

// The slew still to come, as the virtual clock reports it.  It runs off at
// 500 us per second, so a reading a moment after the adjustment may be a few
// microseconds short; SLEW_SLACK allows for a busy machine.
constexpr long long SLEW_SLACK = 50;

long long pendingus()
{
    timeval old{};
    // A null first argument makes adjtime only report the slew still outstanding, so reading it
    // does not disturb it.
    adjtime(nullptr, &old);
    return tvus(old);
}

// Resets the process-wide state that adjustclock and the rounds read, so no test inherits a shift,
// a hold-off or a slew from the one before.
class Clocked : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Never touch a real clock: only the lab's virtual one.
        if (getenv("VCLOCK_STATE") == nullptr)
            GTEST_FAIL() << "run me under tests/lab/isolate";
        mastertest::freshtable("master");
        trimshift = 0;
        deltaholdoff = 0;
        mastertest::opentrace();
        // A new adjtime replaces the one in progress, so an adjustment of zero cancels any slew
        // left over.
        timeval none{0, 0};
        adjtime(&none, nullptr);
    }
    void TearDown() override { mastertest::closetrace(); }
};

// ---------------------------------------------------------------------------
// adjustclock

struct Step {
    long long us;      // the correction
    long long slewus;  // what the clock is slewed by
    int shift;         // trimshift afterwards
};

// The steps run in order and trimshift carries over from each to the next; startshift is set only
// once, before the first.
struct Sequence {
    const char *what;
    int startshift;
    std::vector<Step> steps;
};

// A correction under 9 ms first raises the shift, to 5 at most, and is then shifted right by it:
// 5000 at shift 4 gives 312. Larger ones are slewed in full and lower the shift, to 0 at least.
// Negative values round down: -5000 / 16 is -312.5 and becomes -313, and -8999 / 2 becomes -4500.
const Sequence sequences[] = {
    {"a run of +5 ms, larger ones in between",
     0,
     {{5000, 2500, 1},
      {5000, 1250, 2},
      {5000, 625, 3},
      {5000, 312, 4},
      {5000, 156, 5},
      {5000, 156, 5},
      {5000, 156, 5},
      {10000, 10000, 4},
      {5000, 156, 5},
      {10000, 10000, 4},
      {20000, 20000, 3},
      {5000, 312, 4}}},
    {"a run of -5 ms shifts arithmetically",
     0,
     {{-5000, -2500, 1},
      {-5000, -1250, 2},
      {-5000, -625, 3},
      {-5000, -313, 4},
      {-5000, -157, 5},
      {-5000, -157, 5},
      {-10000, -10000, 4},
      {-5000, -157, 5}}},
    {"-1.5 s is slewed in full and lowers the shift",
     2,
     {{-1500000, -1500000, 1}, {-1500000, -1500000, 0}, {-1500000, -1500000, 0}}},
    {"+9.9 s is still slewed", 0, {{9900000, 9900000, 0}}},
    {"the edge of a small correction",
     0,
     {{8999, 4499, 1}, {9000, 9000, 0}, {-8999, -4500, 1}, {-9000, -9000, 0}}},
};

timeval fromus(long long us)
{
    timeval t{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    // Division truncates towards zero, so a negative input leaves a negative remainder. Borrowing
    // a second brings tv_usec into 0..999999: -1500000 gives {-1, -500000} and then {-2, 500000}.
    if (t.tv_usec < 0) {
        t.tv_usec += 1000000;
        t.tv_sec -= 1;
    }
    return t;
}

TEST_F(Clocked, TrimshiftSequences)
{
    for (const Sequence &s : sequences) {
        SCOPED_TRACE(s.what);
        trimshift = s.startshift;
        for (const Step &st : s.steps) {
            SCOPED_TRACE(st.us);
            timeval c = fromus(st.us);
            adjustclock(&c);
            // No reset is needed between steps: each adjustment replaces the previous slew, so the
            // reading belongs to this step alone.
            EXPECT_NEAR(pendingus(), st.slewus, SLEW_SLACK);
            EXPECT_EQ(trimshift, st.shift);
            std::string text = mastertest::taketrace();
            // Both bounds are exclusive: 8999 is trimmed and traced, 9000 is neither. The exact
            // comparison also relies on taketrace returning only what was written since the last
            // step.
            if (st.us > -9000 && st.us < 9000) {
                char want[80];
                snprintf(want, sizeof want, "trimming delta %lld usec to %lld\n", st.us, st.slewus);
                EXPECT_EQ(text, want);
            } else {
                EXPECT_EQ(text, "");
            }
        }
    }
}

TEST_F(Clocked, NoCorrectionLeavesEverythingAlone)
{
    trimshift = 3;
    // A slew is put in progress first because passing a zero correction on to adjtime would cancel
    // it; the 40 ms must still be pending afterwards.
    timeval slew{0, 40000};
    adjtime(&slew, nullptr);
    timeval zero{0, 0};
    adjustclock(&zero);
    EXPECT_EQ(trimshift, 3);
    EXPECT_NEAR(pendingus(), 40000, SLEW_SLACK);
    EXPECT_EQ(mastertest::taketrace(), "");
}

TEST_F(Clocked, TenSecondsOrMoreIsAStep)
{
    // The seconds field decides, not the magnitude: -9.5 s is stored as {-10, 500000} and is
    // stepped, while +9.9 s has tv_sec 9 and is slewed in the sequences above.
    struct {
        timeval c;
        const char *log;
    } cases[] = {
        {{10, 0}, "clock correction 10 sec too large to adjust"},
        {{-10, 500000}, "clock correction -10 sec too large to adjust"},  // -9.5 s
        {{-10, 0}, "clock correction -10 sec too large to adjust"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.log);
        trimshift = 2;
        timeval before = timeofday();
        adjustclock(&k.c);
        // The difference holds the step plus the time the call itself took, hence the 50 ms
        // tolerance.
        long long moved = tvus(timeofday()) - tvus(before);
        EXPECT_NEAR(moved, tvus(k.c), 50000);
        EXPECT_EQ(trimshift, 2);
        EXPECT_NEAR(pendingus(), 0, SLEW_SLACK);
        EXPECT_TRUE(mastertest::syslogsays(k.log));
    }
}

// ---------------------------------------------------------------------------
// advancemsgtime

TEST(AdvanceMsgTime, AddsTheTimeSpentWaiting)
{
    // The rows cover a carry (100.9 + 0.2 = 101.1), a borrow in the subtraction (52.0 - 50.9 =
    // 1.1, giving 101.2), a wait of one microsecond across a second boundary, and no wait at all.
    struct {
        tsp_time time;
        timeval recv, now;
        tsp_time want;
    } cases[] = {
        {{100, 900000}, {50, 600000}, {50, 800000}, {101, 100000}},
        {{100, 100000}, {50, 900000}, {52, 0}, {101, 200000}},
        {{7, 0}, {50, 999999}, {51, 0}, {7, 1}},
        {{7, 500000}, {50, 0}, {50, 0}, {7, 500000}},
    };
    for (auto &k : cases) {
        tsp_message m{};
        m.type = TSP_SETDATE;
        m.time = k.time;
        // The arrival time is a global and not an argument, so it must be set before each call.
        lastrecvtime = k.recv;
        advancemsgtime(&m, &k.now);
        EXPECT_EQ(m.time.sec, k.want.sec);
        EXPECT_EQ(m.time.usec, k.want.usec);
    }
}

// ---------------------------------------------------------------------------
// Corrections sent to controlled hosts, over loopback to simulated slaves

struct Received {
    std::string slave;
    int type;
    // Signed and in host order. An ADJTIME carries a correction, where -0.15 s is {-1, 850000}; a
    // SETTIME carries a time of day.
    int32_t sec, usec;
    // When the slave read the message, against which the time in a SETTIME is checked.
    timeval at;
};

// Simulated slaves on 127.0.0.x: each records what it is sent and, unless
// silent, acknowledges it as a slave's receive queue does.
class Slaves {
public:
    struct Slave {
        std::string name;
        sockaddr_in addr;
        int fd;
        bool silent;
    };

    ~Slaves()
    {
        // The order matters: the thread polls these descriptors, so it must have ended before they
        // are closed. It notices the flag within one poll timeout.
        stop = true;
        if (thread.joinable())
            thread.join();
        for (auto &s : slaves)
            close(s.fd);
    }

    // Call this only before start, since the thread walks the vector without a lock. The returned
    // reference is good only until the next add, which may reallocate the vector.
    const Slave &add(const std::string &name, bool silent = false)
    {
        Slave s{name, {}, socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), silent};
        s.addr.sin_family = AF_INET;
        s.addr.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(slaves.size()));
        s.addr.sin_port = htons(5250);
        if (bind(s.fd, reinterpret_cast<sockaddr *>(&s.addr), sizeof s.addr) < 0)
            ADD_FAILURE() << "bind " << name << ": " << strerror(errno);
        slaves.push_back(s);
        return slaves.back();
    }

    void start()
    {
        thread = std::thread([this] { serve(); });
    }

    std::vector<Received> got()
    {
        // The copy is made under the lock, so callers can search it while the thread goes on
        // recording.
        std::lock_guard<std::mutex> l(lock);
        return received;
    }

private:
    void serve()
    {
        while (!stop) {
            std::vector<pollfd> fds;
            for (auto &s : slaves)
                fds.push_back({s.fd, POLLIN, 0});
            // The 20 ms timeout bounds how long the destructor waits for the thread. A timeout and
            // an error both just start the next turn.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); i++)
                if (fds[i].revents & POLLIN)
                    answer(slaves[i]);
        }
    }

    // Works on the raw 76 bytes: type at 0, sequence number at 2, seconds at 4, microseconds at 8,
    // and the name in 64 bytes from 12. A shorter datagram is neither recorded nor acknowledged.
    void answer(const Slave &s)
    {
        unsigned char buf[76];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) != 76)
            return;
        uint32_t sec, usec;
        std::memcpy(&sec, buf + 4, 4);
        std::memcpy(&usec, buf + 8, 4);
        {
            std::lock_guard<std::mutex> l(lock);
            // Recorded before the acknowledgement goes out, so once the sender has its answer,
            // got() already holds the message. The cast after ntohl turns 0xffffffff back into -1.
            received.push_back({s.name, buf[0], static_cast<int32_t>(ntohl(sec)),
                                static_cast<int32_t>(ntohl(usec)), timeofday()});
        }
        if (s.silent)
            return;
        // The sequence bytes are copied as they came, still in network order, so the
        // acknowledgement carries the number of the message it answers.
        unsigned char ack[76] = {TSP_ACK, 1, buf[2], buf[3]};
        // The zeroed rest of the 64-byte field ends the name.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(ack + 12, s.name.data(), s.name.size());
        sendto(s.fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from), len);
    }

    std::vector<Slave> slaves;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Guards received only; slaves is not changed once the thread runs.
    std::mutex lock;
    std::vector<Received> received;
};

class Corrections : public Clocked {
protected:
    net_entry loopnet{};
    Slaves sim;

    void SetUp() override
    {
        Clocked::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here to stop as well.
        if (HasFatalFailure())
            return;
        // Bound below with port 0, so the system picks a free port; the slaves reply to whatever
        // address a message came from.
        tspsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(tspsock, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
        loopnet.net = htonl(0x7f000000);
        loopnet.mask = htonl(0xff000000);
        loopnet.my_addr = htonl(INADDR_LOOPBACK);
        loopnet.status = MASTER;
        nettable = &loopnet;
        rolemask = MASTER;
    }
    void TearDown() override
    {
        close(tspsock);
        tspsock = -1;
        // The table points at a member of this fixture and must not outlive it.
        nettable = nullptr;
        Clocked::TearDown();
    }

    // Enrols a host as already set and measured: with needsettime clear, it is sent a correction
    // and not the time. Use it before sim.start(), because it adds a slave.
    slave_host *enrol(const std::string &name, int32_t delta, bool silent = false)
    {
        const auto &s = sim.add(name, silent);
        slave_host *e = enrollhost(name.c_str(), &s.addr, &loopnet);
        e->needsettime = 0;
        e->delta = delta;
        return e;
    }

    // Returns the first message recorded for the slave, or null if there was none. The pointer
    // leads into got, which must outlive it.
    static const Received *find(const std::vector<Received> &got, const std::string &slave)
    {
        for (const auto &r : got)
            if (r.slave == slave)
                return &r;
        return nullptr;
    }
};

TEST_F(Corrections, TenSecondsApartIsASettime)
{
    struct Case {
        const char *slave;
        int32_t delta;
        bool newhost;
        long correction;
        int type;
        int32_t sec, usec;  // of an ADJTIME
    };
    // What counts is the correction minus the delta, in ms: -30 - 120 is -150, sent as {-1,
    // 850000}, and -30 - 9970 reaches -10000 and becomes a SETTIME. The limit applies before
    // rounding, so 9999 still goes as an ADJTIME of 10 s. Type 0 means nothing may be sent.
    const Case cases[] = {
        {"at-minus10000", -10000, false, 0, TSP_SETTIME, 0, 0},
        {"at-plus10000", 10000, false, 0, TSP_SETTIME, 0, 0},
        {"at-minus9999", -9999, false, 0, TSP_ADJTIME, 10, 0},  // roundms(9999) is 10 s
        {"at-plus9999", 9999, false, 0, TSP_ADJTIME, -10, 0},
        {"new-at-plus2", 2, true, 0, TSP_SETTIME, 0, 0},
        {"unmeasured", DELTA_NONE, false, 0, 0, 0, 0},
        {"at-plus120", 120, false, -30, TSP_ADJTIME, -1, 850000},
        {"at-minus9970", -9970, false, -30, TSP_ADJTIME, 9, 940000},
        {"at-plus9970", 9970, false, -30, TSP_SETTIME, 0, 0},
    };
    for (long correction : {0L, -30L}) {
        SCOPED_TRACE(correction);
        // Clears every entry but the first, so the second pass does not meet the hosts of the
        // first.
        std::memset(slavetable + 1, 0, sizeof slavetable - sizeof slavetable[0]);
        inithosttable();
        // Local to the pass: its destructor frees the addresses that the next pass binds again.
        Slaves fresh;
        std::vector<const Case *> here;
        for (const Case &c : cases) {
            if (c.correction != correction)
                continue;
            here.push_back(&c);
            const auto &s = fresh.add(c.slave);
            slave_host *e = enrollhost(c.slave, &s.addr, &loopnet);
            e->needsettime = c.newhost;
            e->delta = c.delta;
        }
        fresh.start();
        sendcorrections(correction);
        std::vector<Received> got = fresh.got();
        for (const Case *c : here) {
            SCOPED_TRACE(c->slave);
            const Received *r = find(got, c->slave);
            if (c->type == 0) {
                EXPECT_EQ(r, nullptr);
                continue;
            }
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->type, c->type);
            if (c->type == TSP_ADJTIME) {
                EXPECT_EQ(r->sec, c->sec);
                EXPECT_EQ(r->usec, c->usec);
            } else {
                // The master's corrected time when it was sent.
                long long sent = static_cast<long long>(r->sec) * 1000000 + r->usec;
                EXPECT_NEAR(sent, tvus(r->at) + correction * 1000, 50000);
            }
            slave_host *e = lookuphost(c->slave);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->needsettime, 0);
            EXPECT_EQ(e->misses, 0);
        }
        // The master slews itself by the correction.
        EXPECT_NEAR(pendingus(), correction * 1000, SLEW_SLACK);
    }
}

// Hosts measured by the exchange are sent their difference exactly, in µs;
// the others roundms of theirs, as designed.  The master then moves by the
// correction exactly, with -R untrimmed.
TEST_F(Corrections, FineHostsGetMicrosecondsAndTheMasterMovesExactly)
{
    struct Case {
        const char *slave;
        int32_t delta;
        bool fine;
        int64_t finedelta;
        int32_t sec, usec;  // of the ADJTIME
    };
    // In the last row delta says 9 ms and finedelta 9.8981 s, so the expected -9.9001 s can only
    // come from finedelta.
    const Case cases[] = {
        {"ahead", 1, true, 1234, -1, 996766},   // -2000 - 1234 µs
        {"behind", -3, true, -2750, 0, 750},    // -2000 + 2750 µs
        {"coarse", 7, false, 0, -1, 990000},    // roundms(-2 - 7 ms) is -10 ms
        {"far", 9, true, 9898100, -10, 99900},  // -9.9001 s: still a slew
    };
    for (const Case &c : cases) {
        slave_host *e = enrol(c.slave, c.delta);
        e->fine = c.fine;
        e->finedelta = c.finedelta;
    }
    sim.start();
    // Without this the 2 ms would count as a small correction and be halved to 1 ms, with
    // trimshift going to 1. It is put back right after the call because SetUp does not reset it.
    ratelearning = 1;
    sendcorrectionsus(-2000, true);
    ratelearning = 0;
    std::vector<Received> got = sim.got();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slave);
        const Received *r = find(got, c.slave);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, TSP_ADJTIME);
        EXPECT_EQ(r->sec, c.sec);
        EXPECT_EQ(r->usec, c.usec);
    }
    EXPECT_NEAR(pendingus(), -2000, SLEW_SLACK);
    EXPECT_EQ(trimshift, 0);
}

TEST_F(Corrections, AHostThatNeverAcknowledgesIsDroppedOnItsThirdMiss)
{
    slave_host *quiet = enrol("quiet", 40, true);
    // Two misses already on record make this round's silence the third.
    quiet->misses = 2;
    enrol("talker", 40);
    sim.start();
    // Drops whatever enrolment traced, so the text read later comes from the corrections.
    mastertest::taketrace();
    sendcorrections(0);
    EXPECT_EQ(lookuphost("quiet"), nullptr);
    slave_host *talker = lookuphost("talker");
    ASSERT_NE(talker, nullptr);
    EXPECT_EQ(talker->delta, 40);
    EXPECT_EQ(slavecount, 1);
    std::string text = mastertest::taketrace();
    EXPECT_NE(text.find("purging quiet for not answering\nremove quiet\n"), std::string::npos)
        << text;
    EXPECT_TRUE(mastertest::syslogsays("no reply to time correction from quiet"));
    // Five tries to the silent host, each sent after a silent wait.
    int tries = 0;
    // The comparison adds 1 for each message recorded for the silent host.
    for (const auto &r : sim.got())
        tries += r.slave == "quiet";
    EXPECT_EQ(tries, 5);
}

TEST_F(Corrections, SettimeAllSendsTheTimeAndHoldsTheDeltaOff)
{
    enrol("fresh", 700);
    slave_host *failing = enrol("failing", 5, true);
    // The two silent hosts stand either side of the limit: this one goes from 2 misses to 3 and is
    // removed, the other from 1 to 2 and stays.
    failing->misses = 2;
    slave_host *once = enrol("once", 5, true);
    once->misses = 1;
    sim.start();
    timeval before = timeofday();
    settimeall();
    double took = static_cast<double>(tvus(timeofday()) - tvus(before)) / 1e6;
    EXPECT_EQ(deltaholdoff, 2);
    // Hosts that failed before get a single try each.
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(lookuphost("failing"), nullptr);
    ASSERT_NE(lookuphost("once"), nullptr);
    EXPECT_EQ(lookuphost("once")->misses, 2);
    EXPECT_EQ(lookuphost("once")->delta, 5);
    EXPECT_EQ(lookuphost("fresh")->delta, 700);
    std::string text = mastertest::taketrace();
    EXPECT_NE(text.find("purging failing for not answeringremove failing\n"), std::string::npos)
        << text;
    EXPECT_TRUE(mastertest::syslogsays("no reply to SETTIME from failing"));
    EXPECT_TRUE(mastertest::syslogsays("no reply to SETTIME from once"));
    std::vector<Received> got = sim.got();
    const Received *r = find(got, "fresh");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, TSP_SETTIME);
    EXPECT_NEAR(static_cast<long long>(r->sec) * 1000000 + r->usec, tvus(r->at), 50000);
}

// With no slaves and rolemask set to MASTER alone, a round must not trace, slew or change the
// shift.
TEST_F(Corrections, RoundWithoutHostsOnAPureMasterTouchesNothing)
{
    trimshift = 2;
    syncround(0);
    EXPECT_EQ(mastertest::taketrace(), "");
    EXPECT_EQ(trimshift, 2);
    EXPECT_NEAR(pendingus(), 0, SLEW_SLACK);
}

TEST_F(Corrections, HoldOffUsesTheGivenCorrection)
{
    // Two rounds keep the correction they are given; the third computes its
    // own, which with nobody to measure is 0 and leaves the clock alone.
    deltaholdoff = 2;
    // The hold-off counts down by one per round. The given 40 ms is above the trimming limit, so
    // all 40000 us are slewed.
    for (int left : {1, 0}) {
        syncround(40);
        EXPECT_EQ(deltaholdoff, left);
        EXPECT_NEAR(pendingus(), 40000, 200);
        EXPECT_EQ(mastertest::taketrace(), "local correction of 40 ms.\n");
        // The slew has to be cancelled by hand: a correction of 0 leaves a pending one running, so
        // the last round would otherwise still show these 40 ms.
        timeval none{0, 0};
        adjtime(&none, nullptr);
    }
    syncround(40);
    EXPECT_NEAR(pendingus(), 0, SLEW_SLACK);
    EXPECT_EQ(mastertest::taketrace(), "");
}

}  // namespace
