// The receive queue and the acknowledged send against real sockets on the
// loopback network of the test's own namespace.
#include "kairon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Exercises readmsg, acksend and plainsend over UDP sockets bound to loopback addresses. The Queue
// fixture sets up the daemon's globals (socket, network table, own name, trace file) and two
// senders, one on the attached network and one outside it; tests send datagrams, call readmsg,
// then look at what it returned, what was sent back and what was traced. The Send fixture adds a
// peer thread that answers by a policy and notes arrival times, from which the resending schedule
// is checked. The receive queue outlives a single test, so the fixture empties it before and after
// each one.
long msince(steady::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
}

sockaddr_in at(const char *dotted, in_port_t port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// Bound to port 0, so the kernel picks the port and nameof must be asked for it. Failure aborts
// the whole program, since no test here can run without its sockets.
int boundsocket(const char *dotted)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(dotted);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::abort();
    return s;
}

// Gives the address with the port the kernel chose, which is where the other side has to send.
sockaddr_in nameof(int s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

// Builds the message in host byte order with a zero time. Whoever sends it converts it first: send
// and the peer thread do so for their copies, and acksend does it in place.
tsp_message message(int type, uint16_t seq, const char *name, int version = TSP_VERSION)
{
    tsp_message m{};
    m.type = static_cast<uint8_t>(type);
    m.version = static_cast<uint8_t>(version);
    m.seq = seq;
    setmsgname(m, name);
    return m;
}

// This host is 127.0.0.1 on the attached network 127.0.0.0/24; 127.1.0.1
// belongs to no attached network.
class Queue : public ::testing::Test {
protected:
    // The socket must be bound before its address can be read, and the network table must be in
    // place before drain calls readmsg. Tracing stays off, so a test records only the stretch for
    // which it sets tracing itself.
    void SetUp() override
    {
        // The daemon's own name: replies carry it, and most messages that arrive bearing it are
        // dropped.
        std::strcpy(slavetable[0].name, "self");
        tspsock = boundsocket("127.0.0.1");
        daemonaddr = nameof(tspsock);
        net.net = inet_addr("127.0.0.0");
        net.mask = inet_addr("255.255.255.0");
        net.my_addr = inet_addr("127.0.0.1");
        net.status = SLAVE;
        // The global now points into the fixture, so TearDown has to clear it before the fixture
        // goes away.
        nettable = &net;
        peer = boundsocket("127.0.0.2");
        stranger = boundsocket("127.1.0.1");
        // Messages an earlier test left in the queue would otherwise be returned to this one.
        drain();
        tracefile = open_memstream(&tracebuf, &tracelen);
    }
    // Tracing goes off before the file is closed, so that the drain below writes nothing to a
    // closed stream. That drain needs the daemon's socket and the network table, so both are given
    // up only after it.
    void TearDown() override
    {
        tracing = 0;
        EXPECT_EQ(fclose(tracefile), 0);
        tracefile = nullptr;
        // The buffer of open_memstream belongs to the caller and may be freed only once the stream
        // is closed.
        std::free(tracebuf);
        drain();
        close(tspsock);
        close(peer);
        close(stranger);
        tspsock = -1;
        nettable = nullptr;
    }
    // Empties the receive queue.
    void drain()
    {
        // With no wait allowed, readmsg returns null as soon as nothing is queued or pending,
        // which ends the loop.
        const timeval zero{0, 0};
        while (readmsg(TSP_ANY, nullptr, &zero, nullptr) != nullptr) {
        }
    }
    // Takes the message by value, so the change to network byte order leaves the caller's copy as
    // it was.
    void send(int from, tsp_message m)
    {
        tonetorder(&m);
        sendraw(from, &m, sizeof m);
    }
    // Sends bytes as they are, for datagrams of the wrong length. A failed ASSERT here leaves only
    // this helper; the test that called it carries on.
    void sendraw(int from, const void *data, size_t len)
    {
        ASSERT_EQ(sendto(from, data, len, 0, reinterpret_cast<const sockaddr *>(&daemonaddr),
                         sizeof daemonaddr),
                  static_cast<ssize_t>(len));
    }
    // What the daemon sent back to a socket, if anything is waiting there.
    std::optional<tsp_message> answer(int s)
    {
        // Does not block, so it finds a reply only if readmsg has already run and sent one. A
        // datagram shorter than a message is consumed and counts as no answer.
        tsp_message m;
        if (recv(s, &m, sizeof m, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof m))
            return std::nullopt;
        tohostorder(&m);
        return m;
    }
    // Accepts any sender on any network. The wait goes into the microseconds field alone, so usec
    // must stay below 1000000; 0 takes only what is already there.
    const tsp_message *take(int type, long usec = 0)
    {
        const timeval wait{0, usec};
        return readmsg(type, nullptr, &wait, nullptr);
    }
    std::string tracetext()
    {
        // open_memstream brings the buffer pointer and length up to date only on a flush or close.
        // The text returned is everything traced since SetUp.
        EXPECT_EQ(fflush(tracefile), 0);
        return std::string(tracebuf, tracelen);
    }

    net_entry net{};
    sockaddr_in daemonaddr{};
    int peer = -1, stranger = -1;
    char *tracebuf = nullptr;
    size_t tracelen = 0;
};

TEST_F(Queue, VersionZeroAcceptedTwoDropped)
{
    // The unacceptable version goes first: were it queued, the first take would return sequence
    // number 1 instead of 2.
    send(peer, message(TSP_SLAVEUP, 1, "p", 2));
    send(peer, message(TSP_SLAVEUP, 2, "p", 0));
    const tsp_message *m = take(TSP_ANY, 200000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, 2);
    EXPECT_EQ(m->version, 0);
    EXPECT_EQ(take(TSP_ANY), nullptr);
}

TEST_F(Queue, StrangersMaySendOnlyOperatorRequests)
{
    // Messages are sent in rising order of type and TSP_ANY returns the oldest first, so this list
    // has to follow the order of the type numbers.
    const int accepted[] = {TSP_TRACEON, TSP_TRACEOFF, TSP_MSITE, TSP_TEST, TSP_SETDATE};
    for (int type = 1; type < TSPTYPENUMBER; type++)
        send(stranger, message(type, static_cast<uint16_t>(type), "stranger"));
    for (int type : accepted) {
        const tsp_message *m = take(TSP_ANY, 200000);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, type);
        // The sender's address lies in no attached network, so there is no entry to point to.
        EXPECT_EQ(lastnet, nullptr);
    }
    EXPECT_EQ(take(TSP_ANY), nullptr);
}

// "self" is the name SetUp put into slavetable[0]. The list is in order of arrival, that is by
// type number, and the final null shows that every other type was dropped.
TEST_F(Queue, OwnNameOnlyOnProbesAndOperatorRequests)
{
    for (int type = 1; type < TSPTYPENUMBER; type++)
        send(peer, message(type, static_cast<uint16_t>(type), "self"));
    for (int type : {TSP_TRACEON, TSP_TRACEOFF, TSP_MSITE, TSP_TEST, TSP_SETDATE, TSP_LOOP}) {
        const tsp_message *m = take(TSP_ANY, 200000);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, type);
    }
    EXPECT_EQ(take(TSP_ANY), nullptr);
}

TEST_F(Queue, AutomaticAcknowledgementsByStatus)
{
    struct expect {
        int status;
        std::vector<std::pair<int, int>> replies;  // received type, reply type
    };
    // Types not listed for a status must get no reply. QUIT, TRACEON and TRACEOFF are acknowledged
    // under all four; the time settings only by a slave, the search for a master only by a master.
    const expect table[] = {
        {MASTER,
         {{TSP_MASTERREQ, TSP_MASTERACK},
          {TSP_RESOLVE, TSP_MASTERACK},
          {TSP_QUIT, TSP_ACK},
          {TSP_TRACEON, TSP_ACK},
          {TSP_TRACEOFF, TSP_ACK},
          {TSP_MSITEREQ, TSP_ACK}}},
        {SLAVE,
         {{TSP_ADJTIME, TSP_ACK},
          {TSP_SETTIME, TSP_ACK},
          {TSP_ACCEPT, TSP_ACK},
          {TSP_REFUSE, TSP_ACK},
          {TSP_QUIT, TSP_ACK},
          {TSP_TRACEON, TSP_ACK},
          {TSP_TRACEOFF, TSP_ACK}}},
        {NOMASTER, {{TSP_QUIT, TSP_ACK}, {TSP_TRACEON, TSP_ACK}, {TSP_TRACEOFF, TSP_ACK}}},
        {IGNORE, {{TSP_QUIT, TSP_ACK}, {TSP_TRACEON, TSP_ACK}, {TSP_TRACEOFF, TSP_ACK}}},
    };
    for (const expect &e : table) {
        net.status = e.status;
        // Runs one past the other loops, so that the type equal to TSPTYPENUMBER is covered too:
        // it is still handed over, but never answered.
        for (int type = 1; type < TSPTYPENUMBER + 1; type++) {
            // A distinct number for each type ties a reply to its request: type 3 is sent as 1003
            // and must come back as 1003.
            const uint16_t seq = static_cast<uint16_t>(1000 + type);
            send(peer, message(type, seq, "p"));
            // Replies go out while readmsg receives, so the message has to be taken before the
            // peer's socket is looked at.
            ASSERT_NE(take(type, 200000), nullptr);
            // 0 stands for no reply expected, and is kept unless the table lists the type.
            int reply = 0;
            for (auto [in, out] : e.replies)
                if (in == type)
                    reply = out;
            const std::optional<tsp_message> a = answer(peer);
            if (reply == 0) {
                EXPECT_FALSE(a.has_value()) << e.status << " " << type;
                continue;
            }
            ASSERT_TRUE(a.has_value()) << e.status << " " << type;
            EXPECT_EQ(a->type, reply);
            EXPECT_EQ(a->seq, seq);
            EXPECT_EQ(a->version, TSP_VERSION);
            EXPECT_EQ(msgname(*a), "self");
            EXPECT_EQ(a->time.sec, 0);
            EXPECT_EQ(a->time.usec, 0);
        }
    }
}

// No network entry matches this sender, so no status applies, yet TRACEON is still acknowledged
// with its own sequence number.
TEST_F(Queue, StrangersAreAnsweredAsWithoutStatus)
{
    send(stranger, message(TSP_TRACEON, 9, "stranger"));
    ASSERT_NE(take(TSP_TRACEON, 200000), nullptr);
    const std::optional<tsp_message> a = answer(stranger);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, TSP_ACK);
    EXPECT_EQ(a->seq, 9);
}

TEST_F(Queue, AcknowledgedOnArrivalNotWhenTaken)
{
    net.status = MASTER;
    send(peer, message(TSP_QUIT, 77, "p"));
    // Waits for a type that never comes, which makes readmsg receive the QUIT and put it in the
    // queue. The reply must already be there, although nobody has taken the message.
    EXPECT_EQ(take(TSP_SLAVEUP, 100000), nullptr);
    const std::optional<tsp_message> a = answer(peer);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, TSP_ACK);
    EXPECT_EQ(a->seq, 77);
    const tsp_message *m = take(TSP_QUIT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, 77);
    // Taking the message from the queue later must not acknowledge it a second time.
    EXPECT_FALSE(answer(peer).has_value());
}

TEST_F(Queue, NewestDuplicateReplacesTheOlder)
{
    send(peer, message(TSP_SLAVEUP, 1, "p"));
    send(stranger, message(TSP_TEST, 2, "stranger"));
    send(peer, message(TSP_SLAVEUP, 3, "renamed"));  // the name does not count
    send(peer, message(TSP_MASTERUP, 4, "p"));
    send(peer, message(TSP_SLAVEUP, 5, "p"));
    // Asking for an absent type moves all five datagrams into the queue without removing one. The
    // later tests use the same device to fill it.
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);

    tracing = 1;
    const tsp_message *m = take(TSP_SLAVEUP);
    tracing = 0;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, 5);
    EXPECT_EQ(lastnet, &net);
    const std::string t = tracetext();
    // The listing shows the first two entries and the last, and counts those between: of five,
    // numbers 3 and 4 are skipped.
    EXPECT_NE(t.find("queue:\tSLAVEUP 1 1      127.0.0.2       p\n"
                     "\tTEST 1 2      127.1.0.1       stranger\n"
                     "\t ...2 skipped\n"
                     "\tSLAVEUP 1 5      127.0.0.2       p\n"),
              std::string::npos)
        << t;
    // The search does not stop at the first match. A later message of the same type and address
    // replaces the one found, so 1 gives way to 3 and 3 to 5.
    EXPECT_NE(t.find("readmsg: found SLAVEUP 1 1      127.0.0.2       p\n"
                     "\tdup readmsg: found SLAVEUP 1 3      127.0.0.2       renamed\n"
                     "\tdup readmsg: found SLAVEUP 1 5      127.0.0.2       p\n"),
              std::string::npos)
        << t;
    // The older duplicates went together with the one returned, while the other types keep their
    // order of arrival.
    EXPECT_EQ(take(TSP_SLAVEUP), nullptr);
    EXPECT_EQ(take(TSP_ANY)->type, TSP_TEST);
    EXPECT_EQ(take(TSP_ANY)->type, TSP_MASTERUP);
    EXPECT_EQ(take(TSP_ANY), nullptr);
}

TEST_F(Queue, FiltersByNameAndNetwork)
{
    send(peer, message(TSP_TEST, 1, "p"));
    send(stranger, message(TSP_TEST, 2, "q"));
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);
    const timeval zero{0, 0};
    EXPECT_EQ(readmsg(TSP_TEST, "P", &zero, nullptr), nullptr);  // case counts
    const tsp_message *m = readmsg(TSP_TEST, "q", &zero, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, 2);
    EXPECT_EQ(lastnet, nullptr);
    send(stranger, message(TSP_TEST, 3, "q"));
    // The filter passes over the stranger's message 3, though it has the right type, and leaves it
    // in the queue for the unfiltered take below.
    EXPECT_EQ(readmsg(TSP_TEST, nullptr, &zero, &net)->seq, 1);
    EXPECT_EQ(lastnet, &net);
    EXPECT_EQ(readmsg(TSP_TEST, nullptr, &zero, &net), nullptr);
    EXPECT_EQ(take(TSP_TEST)->seq, 3);
}

TEST_F(Queue, The3040thUnwantedMessageEmptiesTheQueue)
{
    // In batches, so that the socket's buffer never overflows.
    uint16_t seq = 0;
    // Each round sends up to 50 and lets readmsg move them from the socket to the queue; 3039
    // takes 60 full rounds and one of 39. Duplicates are merged only when their type is asked for,
    // so every one of them counts here.
    while (seq < 3039) {
        for (int i = 0; i < 50 && seq < 3039; i++)
            send(peer, message(TSP_SLAVEUP, ++seq, "p"));
        EXPECT_EQ(take(TSP_DATEACK), nullptr);
    }
    ASSERT_EQ(seq, 3039);
    tracing = 1;
    send(peer, message(TSP_MASTERUP, ++seq, "p"));
    EXPECT_EQ(take(TSP_DATEACK), nullptr);
    tracing = 0;
    const std::string t = tracetext();
    // The listing is written before the last datagram is read, so it covers 3039 entries: two at
    // the front, 3036 skipped and one at the end.
    EXPECT_NE(t.find("\t ...3036 skipped\n"), std::string::npos);
    EXPECT_NE(t.find("readmsg: discarding 3040 msgs\n"), std::string::npos);
    EXPECT_EQ(take(TSP_ANY), nullptr);

    // Counting starts again.
    send(peer, message(TSP_MASTERUP, 1, "p"));
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);
    EXPECT_EQ(take(TSP_ANY)->type, TSP_MASTERUP);
}

TEST_F(Queue, ShortDatagramsAreDroppedLongOnesCut)
{
    tsp_message full = message(TSP_TEST, 1, "first-sender-with-a-long-name");
    // The long name leaves bytes in lastmsg that would show up in the next message if a shorter
    // datagram were accepted over it.
    send(peer, full);
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);  // now queued, and in lastmsg

    tsp_message brief = message(TSP_TEST, 2, "x");
    tonetorder(&brief);
    // 20 bytes hold the 12 before the name and only 8 of the name's field, so the message is
    // incomplete.
    sendraw(peer, &brief, 20);
    tracing = 1;
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);
    tracing = 0;
    EXPECT_NE(tracetext().find("readmsg: short message of 20 bytes from 127.0.0.2\n"),
              std::string::npos);

    // A message is 76 bytes, so 24 bytes of 'z' follow it. They must neither spoil the name nor
    // appear as a message of their own.
    uint8_t longer[100];
    tsp_message third = message(TSP_MASTERUP, 3, "third");
    tonetorder(&third);
    std::memcpy(longer, &third, sizeof third);
    std::memset(longer + sizeof third, 'z', sizeof longer - sizeof third);
    sendraw(peer, longer, sizeof longer);
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);

    const tsp_message *m = take(TSP_TEST);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, 1);
    EXPECT_EQ(msgname(*m), "first-sender-with-a-long-name");
    // The next message is number 3, so the short datagram, number 2, never entered the queue.
    m = take(TSP_ANY);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, 3);
    EXPECT_EQ(msgname(*m), "third");
    EXPECT_EQ(take(TSP_ANY), nullptr);
}

TEST_F(Queue, WaitsOfZeroAndOfThreeHundredMilliseconds)
{
    send(peer, message(TSP_TEST, 1, "p"));
    EXPECT_EQ(take(TSP_DATEACK, 100000), nullptr);
    // The steady clock is used for these limits, so a change of the time of day cannot upset them.
    steady::time_point t0 = steady::now();
    ASSERT_NE(take(TSP_TEST), nullptr);  // queued: at once
    EXPECT_LT(msince(t0), 50);

    t0 = steady::now();
    EXPECT_EQ(take(TSP_TEST), nullptr);
    EXPECT_LT(msince(t0), 1000);

    tracing = 1;
    t0 = steady::now();
    EXPECT_EQ(take(TSP_TEST, 300000), nullptr);
    EXPECT_GE(msince(t0), 300);
    tracing = 0;
    const std::string t = tracetext();
    // Tracing was switched on just before the call, so the text starts with these two lines. The
    // wait is worked out a moment after the call begins, hence up to 10 ms less than the 300 asked
    // for.
    int sec = -1, usec = -1;
    // The trace's own figures, held to tight bounds below.
    // NOLINTNEXTLINE(cert-err34-c)
    ASSERT_EQ(std::sscanf(t.c_str(),
                          "readmsg: looking for TEST from ANY, ANYNET\n"
                          "readmsg: wait %d.%d at ",
                          &sec, &usec),
              2)
        << t;
    EXPECT_EQ(sec, 0);
    EXPECT_GT(usec, 290000);
    EXPECT_LE(usec, 300000);
}

TEST_F(Queue, ShorterWaitsNeverBelowTenMilliseconds)
{
    // Unwanted traffic during a wait shortens the next waits.
    std::thread chatter([this] {
        for (int i = 0; i < 20; i++) {
            send(peer, message(TSP_SLAVEUP, static_cast<uint16_t>(i), "p"));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    tracing = 1;
    const steady::time_point t0 = steady::now();
    EXPECT_EQ(take(TSP_TEST, 300000), nullptr);
    // The interruptions must not cut the whole wait short.
    EXPECT_GE(msince(t0), 300);
    tracing = 0;
    // The thread uses the fixture's socket and address, so it has to end before the test does.
    chatter.join();
    const std::string t = tracetext();
    std::vector<int> waits;
    for (size_t at = t.find("readmsg: wait "); at != std::string::npos;
         at = t.find("readmsg: wait ", at + 1)) {
        // The %d conversion reads leading zeros as decimal, so a wait traced as 0.010000 comes out
        // as 10000 microseconds.
        int sec = -1, usec = -1;
        // NOLINTNEXTLINE(cert-err34-c): the trace's own figures, held to bounds below
        ASSERT_EQ(std::sscanf(t.c_str() + at, "readmsg: wait %d.%d", &sec, &usec), 2);
        EXPECT_EQ(sec, 0);
        waits.push_back(usec);
    }
    // More than two waits show that the chatter did interrupt the call; otherwise the bounds below
    // would prove nothing.
    ASSERT_GT(waits.size(), 2u);
    // Only a wait that starts after the deadline has passed (a busy machine
    // can get there) may be empty; every earlier one lasts at least 10 ms.
    for (size_t i = 0; i < waits.size(); i++) {
        EXPECT_LE(waits[i], 300000);
        if (i + 1 < waits.size() || waits[i] != 0) {
            EXPECT_GE(waits[i], 10000) << "wait " << i;
        }
    }
}

TEST_F(Queue, FailedTraceFlushEndsTracing)
{
    // A pipe nobody reads: the flush fails with EPIPE.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    // By default, writing to a pipe without a reader kills the process; with the signal ignored
    // the write returns EPIPE instead.
    ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
    FILE *full = fdopen(ends[1], "w");
    ASSERT_NE(full, nullptr);
    // Kept aside because readmsg sets tracefile to null when the flush fails, while TearDown still
    // has to close the memory stream.
    FILE *mine = tracefile;
    tracefile = full;
    tracing = 1;
    const timeval wait{2, 0};  // waits of a second or more flush the trace
    send(peer, message(TSP_TEST, 1, "p"));
    ASSERT_NE(readmsg(TSP_TEST, nullptr, &wait, nullptr), nullptr);  // reception goes on
    EXPECT_EQ(tracing, 0);
    EXPECT_EQ(tracefile, nullptr);
    tracefile = mine;
}

// ---------------------------------------------------------------------------
// Acknowledged send

// A peer in a thread of its own: records when each message came and lets a
// policy decide what to answer.
struct peerthread {
    using policy = std::function<std::optional<tsp_message>(const tsp_message &, int count)>;
    int sock;
    policy answer;
    std::atomic<bool> stop{false};
    std::mutex lock;
    // Arrival in milliseconds since t0, and the message in host byte order. Guarded by lock, as
    // the test reads it while the thread may be adding to it.
    std::vector<std::pair<long, tsp_message>> heard;
    steady::time_point t0 = steady::now();
    // Declared last because members are initialised in order of declaration: the thread starts
    // running at once and uses the lock, the list and t0.
    std::thread thread;

    peerthread(int s, policy p) : sock(s), answer(std::move(p)), thread([this] { run(); }) {}
    // The thread looks at stop at least every 20 ms while idle, so the join is short. The object
    // must go before the socket is closed, which holds because it is local to the test body.
    ~peerthread()
    {
        stop = true;
        thread.join();
    }
    void run()
    {
        while (!stop) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            tsp_message m;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(sock, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &len) <= 0)
                continue;
            tohostorder(&m);
            // The number of messages heard so far, this one included, so a policy sees 1 for the
            // first copy.
            int count;
            {
                std::lock_guard<std::mutex> g(lock);
                heard.emplace_back(msince(t0), m);
                count = static_cast<int>(heard.size());
            }
            // The policy runs and the answer is sent with the lock released, so neither holds up a
            // test that reads the list.
            if (std::optional<tsp_message> a = answer(m, count)) {
                tonetorder(&*a);
                sendto(sock, &*a, sizeof *a, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        }
    }
    std::vector<long> times()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<long> t;
        for (auto &h : heard)
            t.push_back(h.first);
        return t;
    }
};

class Send : public Queue {
protected:
    void SetUp() override
    {
        // Opens the peer's socket, whose address is read next.
        Queue::SetUp();
        peeraddr = nameof(peer);
    }
    // The sequence number is left 0 because acksend puts in nextseq. The time, 1000 s and 2000
    // microseconds, is the value the resending test computes from.
    tsp_message request(int type = TSP_SETTIME)
    {
        tsp_message m = message(type, 0, "self");
        m.time = {1000, 2000};
        return m;
    }
    sockaddr_in peeraddr{};
};

// Expects a message in host byte order, as the peer thread passes it. The sum is cut to 16 bits,
// so 65535 with an offset of 1 gives 0.
std::optional<tsp_message> ackwith(const tsp_message &m, int type, int seqoffset,
                                   const char *name = "p")
{
    return message(type, static_cast<uint16_t>(m.seq + seqoffset), name);
}

TEST_F(Send, AnsweredAtOnce)
{
    peerthread p(peer, [](const tsp_message &m, int) { return ackwith(m, TSP_ACK, 0); });
    nextseq = 500;
    tsp_message m = request();
    const steady::time_point t0 = steady::now();
    // A last argument of 0 asks for the usual five tries; 1 limits the call to a single one.
    const tsp_message *a = acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 0);
    EXPECT_LT(msince(t0), 200);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, &lastmsg);
    EXPECT_EQ(a->seq, 500);
    EXPECT_EQ(nextseq, 501);
    // The caller's message is left in network byte order.
    EXPECT_EQ(m.seq, htons(500));
    EXPECT_EQ(m.time.sec, static_cast<int32_t>(htonl(1000)));
    EXPECT_EQ(m.version, TSP_VERSION);
    EXPECT_EQ(p.times().size(), 1u);
}

TEST_F(Send, SilentPeerGetsFiveTries)
{
    peerthread p(peer, [](const tsp_message &, int) { return std::nullopt; });
    // The highest 16-bit number, so the check below sees the counter wrap to 0.
    nextseq = 65535;
    tsp_message m = request();
    const steady::time_point t0 = steady::now();
    EXPECT_EQ(acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 0), nullptr);
    // The wait doubles after every copy: 200 + 400 + 800 + 1600 + 3200 = 6200 ms. The last wait
    // follows the fifth copy, so only four gaps can be measured.
    EXPECT_GE(msince(t0), 6200);
    EXPECT_EQ(nextseq, 0);
    const std::vector<long> t = p.times();
    ASSERT_EQ(t.size(), 5u);
    const long gaps[] = {200, 400, 800, 1600};
    for (int i = 0; i < 4; i++) {
        // Arrival is timed in the peer's thread, so a gap may look slightly shorter than the wait;
        // hence the 5 ms of allowance.
        EXPECT_GE(t[i + 1] - t[i], gaps[i] - 5) << i;
        EXPECT_LT(t[i + 1] - t[i], gaps[i] + 150) << i;
    }
}

TEST_F(Send, ResentTimeOfDayIsAdvancedByItsWait)
{
    // The fourth copy is answered: three waits of 200, 400 and 800 ms before it.
    for (int type : {TSP_SETTIME, TSP_SETDATE, TSP_SETDATEREQ, TSP_ADJTIME}) {
        SCOPED_TRACE(typename_of(type));
        peerthread p(peer, [](const tsp_message &m, int count) {
            return count == 4 ? ackwith(m, TSP_ACK, 0) : std::nullopt;
        });
        tsp_message m = request(type);
        ASSERT_NE(acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 0), nullptr);
        // Destroyed before p, as locals go in reverse order. Were the lock still held when p joins
        // its thread, a thread waiting for it would never end.
        std::lock_guard<std::mutex> g(p.lock);
        ASSERT_EQ(p.heard.size(), 4u);
        const auto micros = [](const tsp_message &c) {
            return int64_t{c.time.sec} * 1000000 + c.time.usec;
        };
        // 1000 s and 2000 microseconds make 1000002000. The fourth copy, sent after 200 + 400 +
        // 800 ms, should carry about 1400000 more.
        const int64_t first = micros(p.heard[0].second);
        EXPECT_EQ(first, 1000002000);
        for (std::size_t i = 1; i < p.heard.size(); i++) {
            const int64_t advanced = micros(p.heard[i].second) - first;
            if (type == TSP_ADJTIME) {
                EXPECT_EQ(advanced, 0) << "a difference is resent as it was, copy " << i;
                continue;
            }
            // As far as the copy waited, give or take the test's own scheduling.
            const long waited_ms = p.heard[i].first - p.heard[0].first;
            EXPECT_NEAR(static_cast<double>(advanced) / 1000, static_cast<double>(waited_ms), 30)
                << "copy " << i;
            EXPECT_EQ(p.heard[i].second.seq, p.heard[0].second.seq);
        }
    }
}

TEST_F(Send, SingleTry)
{
    peerthread p(peer, [](const tsp_message &, int) { return std::nullopt; });
    tsp_message m = request();
    const steady::time_point t0 = steady::now();
    EXPECT_EQ(acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 1), nullptr);
    // One copy is sent, and its 200 ms are waited out before the call gives up.
    EXPECT_GE(msince(t0), 200);
    EXPECT_LT(msince(t0), 400);
    EXPECT_EQ(p.times().size(), 1u);
}

TEST_F(Send, WrongSequenceListensAgainWithoutResending)
{
    peerthread p(peer, [](const tsp_message &m, int count) -> std::optional<tsp_message> {
        if (count == 1)
            return ackwith(m, TSP_ACK, 1);
        return std::nullopt;
    });
    nextseq = 40;
    tsp_message m = request();
    tracing = 1;
    EXPECT_EQ(acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 0), nullptr);
    tracing = 0;
    EXPECT_EQ(nextseq, 41);
    EXPECT_NE(tracetext().find("acksend: seq # 41!=40\n"), std::string::npos);
    // Sent at once, again after the unchanged 200 ms, then after 400 and 800.
    const std::vector<long> t = p.times();
    // The wrong answer uses up one of the five tries, since that try only listens again. Four
    // copies are therefore sent, not five.
    ASSERT_EQ(t.size(), 4u);
    const long gaps[] = {200, 400, 800};
    for (int i = 0; i < 3; i++) {
        EXPECT_GE(t[i + 1] - t[i], gaps[i] - 5) << i;
        EXPECT_LT(t[i + 1] - t[i], gaps[i] + 150) << i;
    }
}

TEST_F(Send, WrongSequenceOnTheLastTry)
{
    peerthread p(peer, [](const tsp_message &m, int) { return ackwith(m, TSP_ACK, 7); });
    tsp_message m = request();
    const steady::time_point t0 = steady::now();
    EXPECT_EQ(acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 1), nullptr);
    // With no try left, a wrong number ends the call at once instead of waiting out the 200 ms.
    EXPECT_LT(msince(t0), 200);
}

// The first answer has the right type, address and number but another name, so it is not taken.
// The wait runs on, and the second copy, sent after it, gets the answer from "p".
TEST_F(Send, OnlyTheExpectedSenderCounts)
{
    peerthread p(peer, [](const tsp_message &m, int count) {
        return ackwith(m, TSP_ACK, 0, count == 1 ? "impostor" : "p");
    });
    tsp_message m = request();
    const tsp_message *a = acksend(&m, &peeraddr, "p", TSP_ACK, nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(msgname(*a), "p");
    EXPECT_EQ(p.times().size(), 2u);
    const tsp_message *queued = take(TSP_ACK);  // the impostor's answer waits in the queue
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(msgname(*queued), "impostor");
}

TEST_F(Send, BroadcastAcceptsAnyMasterOfTheNetwork)
{
    peerthread p(peer,
                 [](const tsp_message &m, int) { return ackwith(m, TSP_MASTERACK, 0, "m1"); });
    tsp_message m = request(TSP_MASTERREQ);
    // A null name leaves the sender open, so "m1" is accepted; the network given still has to
    // match.
    const tsp_message *a = acksend(&m, &peeraddr, nullptr, TSP_MASTERACK, &net, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(msgname(*a), "m1");
    EXPECT_EQ(lastnet, &net);
}

TEST_F(Send, FailedSendsAreTraced)
{
    tracing = 1;
    const sockaddr_in nowhere = at("10.255.0.1", htons(525));  // no route in this namespace
    tsp_message m = request();
    const steady::time_point t0 = steady::now();
    EXPECT_EQ(acksend(&m, &nowhere, "p", TSP_ACK, nullptr, 0), nullptr);
    // A send that fails is not repeated, so the call returns before even the first wait would be
    // over.
    EXPECT_LT(msince(t0), 200);
    plainsend(TSP_SLAVEUP, 0, &nowhere);
    tracing = 0;
    const std::string t = tracetext();
    // 101 is Linux's error number ENETUNREACH, for a network that cannot be reached.
    EXPECT_NE(t.find("acksend 110: sendto 10.255.0.1: 101"), std::string::npos) << t;
    EXPECT_NE(t.find("acksend 65: sendto 10.255.0.1: 101"), std::string::npos) << t;
}

TEST_F(Send, PlainSendCarriesOwnNameAndZeroPayload)
{
    plainsend(TSP_MASTERUP, 0x0102, &peeraddr);
    // Larger than a message, so that a datagram longer than 76 bytes would be noticed rather than
    // cut to fit.
    uint8_t raw[100];
    ASSERT_EQ(recv(peer, raw, sizeof raw, 0), 76);
    // Type, version, then the number 0x0102 with its high byte first, eight zero bytes of payload,
    // and the name from offset 12 with its terminating zero at 16.
    const uint8_t head[] = {TSP_MASTERUP, 1,   0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0,
                            's',          'e', 'l',  'f',  0};
    EXPECT_EQ(std::memcmp(raw, head, sizeof head), 0);
    // The rest of the name field must be zero, so that no leftover memory goes out with the
    // message.
    for (int i = 16; i < 76; i++)
        EXPECT_EQ(raw[i], 0) << i;
}

}  // namespace
