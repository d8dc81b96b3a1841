// The election, run in-process over loopback: the answers of the other hosts
// are sent before the election starts and wait in the socket's buffer (or in
// the receive queue), so every case is one thread and one call.
#include "mastertest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct wire {
    int type;
    uint16_t seq;
    std::string name;
};

// A host of the loopback network at 127.0.0.<n>, port 5250.
struct peer {
    std::string name;
    sockaddr_in addr{};
    int fd = -1;

    peer(std::string n, int host) : name(std::move(n))
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
        addr.sin_port = htons(5250);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            ADD_FAILURE() << "bind " << name << ": " << strerror(errno);
    }
    ~peer() { close(fd); }
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    void send(int type, uint16_t seq = 0, int8_t hops = 0) const
    {
        tsp_message m{};
        m.type = static_cast<uint8_t>(type);
        m.version = TSP_VERSION;
        m.seq = htons(seq);
        m.hops = hops;
        setmsgname(m, name);
        sockaddr_in to{};
        socklen_t len = sizeof to;
        getsockname(tspsock, reinterpret_cast<sockaddr *>(&to), &len);
        if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to), len) != sizeof m)
            ADD_FAILURE() << "sendto from " << name;
    }

    // What has arrived for this host so far.
    std::vector<wire> received() const
    {
        std::vector<wire> out;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            tsp_message m{};
            if (recv(fd, &m, sizeof m, 0) <= 0)
                break;
            out.push_back({m.type, ntohs(m.seq), std::string(msgname(m))});
        }
        return out;
    }
};

// A message sent while the election listens: one sent before it starts
// would be taken for a stale answer of an earlier election.
std::thread later(const peer &p, int type, uint16_t seq)
{
    return std::thread([&p, type, seq] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.send(type, seq);
    });
}

int count(const std::vector<wire> &msgs, int type)
{
    int n = 0;
    for (const auto &m : msgs)
        n += m.type == type;
    return n;
}

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class Election : public ::testing::Test {
protected:
    net_entry lan{};
    // Where the candidate's broadcasts go.
    peer everybody{"everybody", 99};

    static void SetUpTestSuite()
    {
        // A trusted list that names nobody of these tests: with mastercapable
        // set every other host is untrusted, with it clear every host is
        // trusted.
        addtrusted("trusty", 1);
    }

    void SetUp() override
    {
        if (getenv("VCLOCK_STATE") == nullptr)
            GTEST_FAIL() << "run me under tests/lab/isolate";
        mastertest::freshtable("cand");
        mastercapable = 0;
        tspsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(tspsock, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
        lan.net = htonl(0x7f000000);
        lan.mask = htonl(0xff000000);
        lan.my_addr = htonl(INADDR_LOOPBACK);
        lan.dest_addr = everybody.addr;
        lan.status = SLAVE;
        nettable = &lan;
        upnet = &lan;
        mastertest::opentrace();
    }

    void TearDown() override
    {
        mastertest::closetrace();
        // Whatever the receive queue still holds belongs to this case.
        const timeval zero{0, 0};
        while (readmsg(TSP_ANY, nullptr, &zero, nullptr) != nullptr) {
        }
        close(tspsock);
        tspsock = -1;
        nettable = nullptr;
        upnet = nullptr;
    }

    // Lets the receive queue take in what has been sent so far.
    void queueup()
    {
        const timeval brief{0, 100000};
        ASSERT_EQ(readmsg(TSP_DATE, nullptr, &brief, nullptr), nullptr);
    }
};

TEST_F(Election, SilenceWins)
{
    EXPECT_EQ(election(&lan), MASTER);
    EXPECT_EQ(slavecount, 0);
    const auto sent = everybody.received();
    ASSERT_EQ(count(sent, TSP_ELECTION), 1);
    EXPECT_EQ(sent[0].name, "cand");
    EXPECT_EQ(occurrences(mastertest::taketrace(), "This machine is a candidate time master\n"), 1);
    EXPECT_TRUE(mastertest::syslogsays("This machine is a candidate time master"));
}

TEST_F(Election, AcceptorsAndNewSlavesBecomeTheSlaves)
{
    peer a1("acceptor1", 2), a2("acceptor2", 3), s1("newslave", 4);
    a1.send(TSP_ACCEPT, 11);
    a2.send(TSP_ACCEPT, 12);
    s1.send(TSP_SLAVEUP);
    EXPECT_EQ(election(&lan), MASTER);
    EXPECT_EQ(slavecount, 3);
    for (const char *name : {"acceptor1", "acceptor2", "newslave"})
        EXPECT_NE(lookuphost(name), nullptr) << name;
    // The acceptors' acknowledged sends complete at once.
    EXPECT_EQ(count(a1.received(), TSP_ACK), 1);
    EXPECT_EQ(count(a2.received(), TSP_ACK), 1);
}

// Answers that end the candidacy at once; the hosts enrolled are removed.
struct Ending {
    const char *what;
    int type;
    bool trusted;  // with the sender trusted (MASTERUP)
};

class Endings : public Election, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, LoseAndForgetTheAcceptors)
{
    const Ending &c = GetParam();
    mastercapable = c.trusted ? 0 : 1;
    peer a1("acceptor1", 2), other("other", 3);
    a1.send(TSP_ACCEPT, 11);
    std::thread answer = later(other, c.type, 12);
    EXPECT_EQ(election(&lan), SLAVE) << c.what;
    answer.join();
    EXPECT_EQ(lookuphost("acceptor1"), nullptr) << c.what;
    EXPECT_EQ(slavecount, 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Election, Endings,
                         ::testing::Values(Ending{"refusal", TSP_REFUSE, false},
                                           Ending{"quit order", TSP_QUIT, false},
                                           Ending{"trusted master", TSP_MASTERUP, true}));

TEST_F(Election, AHostAskingForAMasterDoesNotEndIt)
{
    peer a1("acceptor1", 2), asker("asker", 3);
    a1.send(TSP_ACCEPT, 11);
    std::thread ask = later(asker, TSP_MASTERREQ, 12);
    EXPECT_EQ(election(&lan), MASTER);
    ask.join();
    EXPECT_NE(lookuphost("acceptor1"), nullptr);
    EXPECT_EQ(lookuphost("asker"), nullptr);
    EXPECT_EQ(count(everybody.received(), TSP_ELECTION), 1);
}

TEST_F(Election, RivalIsRefusedAndTheWindowStays)
{
    peer rival("rival", 5);
    rival.send(TSP_ELECTION);
    // The rival acknowledges the refusal that is coming.
    rival.send(TSP_ACK, nextseq);
    EXPECT_EQ(election(&lan), MASTER);
    ASSERT_NE(lookuphost("rival"), nullptr);
    const auto got = rival.received();
    ASSERT_EQ(count(got, TSP_REFUSE), 1);
    EXPECT_EQ(got[0].name, "cand");
    EXPECT_EQ(count(everybody.received(), TSP_ELECTION), 1);
    EXPECT_FALSE(mastertest::syslogsays("error in election from rival"));
}

TEST_F(Election, UntrustedMasterIsSuppressedAndTheCandidateTriesAgain)
{
    mastercapable = 1;
    peer rogue("rogue", 6);
    rogue.send(TSP_MASTERUP);
    EXPECT_EQ(election(&lan), MASTER);
    EXPECT_NE(lookuphost("rogue"), nullptr);
    EXPECT_EQ(count(rogue.received(), TSP_QUIT), 1);
    EXPECT_EQ(count(everybody.received(), TSP_ELECTION), 2);
    EXPECT_EQ(occurrences(mastertest::taketrace(), "This machine is a candidate time master\n"), 2);
}

TEST_F(Election, StaleAnswersOfAnEarlierElectionAreDiscarded)
{
    peer old("old", 7);
    old.send(TSP_REFUSE, 1);
    old.send(TSP_QUIT, 2);
    queueup();
    mastertest::taketrace();
    EXPECT_EQ(election(&lan), MASTER);
    const std::string t = mastertest::taketrace();
    EXPECT_EQ(occurrences(t, "election: discarded stale REFUSE\n"), 1);
    EXPECT_EQ(occurrences(t, "election: discarded stale QUIT\n"), 1);
}

TEST_F(Election, UnexpectedMessagesAreTracedDateChangesDropped)
{
    peer p("someone", 8);
    p.send(TSP_SETDATE, 1);
    p.send(TSP_ADJTIME, 2);
    p.send(TSP_LOOP, 3, 10);
    EXPECT_EQ(election(&lan), MASTER);
    const std::string t = mastertest::taketrace();
    EXPECT_EQ(occurrences(t, "candidate: ADJTIME 1 2 "), 1) << t;
    EXPECT_EQ(occurrences(t, "candidate: LOOP 1 3 "), 1) << t;
    EXPECT_EQ(occurrences(t, "candidate: SETDATE"), 0) << t;
    EXPECT_EQ(slavecount, 0);
}

TEST_F(Election, NamelessAnswersEnrollNobody)
{
    peer p("", 9);
    p.send(TSP_ACCEPT, 1);
    p.send(TSP_SLAVEUP, 2);
    EXPECT_EQ(election(&lan), MASTER);
    EXPECT_EQ(slavecount, 0);
}

}  // namespace
