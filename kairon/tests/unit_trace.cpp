// The trace lines of messages and of the network table.
#include "kairon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Captures what the daemon writes to its trace.
class Trace : public ::testing::Test {
protected:
    // The fixture sends the global tracefile into memory, so a test can compare whole trace lines
    // as strings.
    void SetUp() override
    {
        // The expected dates are written in UTC. tzset makes the changed variable take effect
        // before a time is formatted, otherwise the results would depend on the machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        tracefile = open_memstream(&buf, &len);
        tracing = 1;
    }
    void TearDown() override
    {
        tracing = 0;
        // Closing comes before the free: the stream may still write to buf and only gives it up to
        // the caller once it is closed.
        EXPECT_EQ(fclose(tracefile), 0);
        tracefile = nullptr;
        std::free(buf);
    }
    // Returns what was traced since the previous call. The flush brings buf and len up to date,
    // and the rewind makes the next trace overwrite from the start, so a test can check several
    // messages in turn. The copy has to be made before that.
    std::string text()
    {
        EXPECT_EQ(fflush(tracefile), 0);
        std::string s(buf, len);
        rewind(tracefile);
        return s;
    }
    char *buf = nullptr;
    size_t len = 0;
};

sockaddr_in from(const char *dotted)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// Fields not set here, such as time and hops, stay zero until a test fills them in.
tsp_message message(int type, uint16_t seq, const char *name)
{
    tsp_message m{};
    m.type = static_cast<uint8_t>(type);
    m.version = TSP_VERSION;
    m.seq = seq;
    setmsgname(m, name);
    return m;
}

TEST_F(Trace, PlainMessageColumns)
{
    const tsp_message m = message(TSP_ACK, 7, "alpha");
    const sockaddr_in a = from("10.0.0.5");
    tracemsg(&m, &a);
    EXPECT_EQ(text(), "ACK 1 7      10.0.0.5        alpha\n");
}

TEST_F(Trace, WideFieldsAreNotCut)
{
    tsp_message m = message(TSP_MASTERREQ, 65535, "");
    // All 64 bytes are filled, so the printing has to stop at the end of the field and not look
    // for a terminator.
    std::memset(m.name, 'n', sizeof m.name);  // no NUL in the field
    m.version = 0;
    const sockaddr_in a = from("192.168.100.200");
    tracemsg(&m, &a);
    EXPECT_EQ(text(), "MASTERREQ 0 65535  192.168.100.200 " + std::string(64, 'n') + "\n");
}

TEST_F(Trace, MiddleFieldsByType)
{
    const sockaddr_in a = from("10.0.0.5");
    tsp_message adj = message(TSP_ADJTIME, 12, "beta");
    // Both parts are printed as they stand, the sign on the first only; they are not merged into
    // one fraction.
    adj.time = {-1, 500000};
    tracemsg(&adj, &a);
    EXPECT_EQ(text(), "ADJTIME 1 12     (-1,500000) 10.0.0.5        beta\n");

    tsp_message loop = message(TSP_LOOP, 3, "gamma");
    loop.hops = 10;
    tracemsg(&loop, &a);
    EXPECT_EQ(text(), "LOOP 1 3      #10 10.0.0.5        gamma\n");
    // A negative hop count has to come out as -1 and not as a large unsigned number.
    loop.hops = -1;
    tracemsg(&loop, &a);
    EXPECT_EQ(text(), "LOOP 1 3      #-1 10.0.0.5        gamma\n");

    // 741476948 is Wed Jun 30 21:49:08 1993 UTC.
    for (int type : {TSP_SETTIME, TSP_SETDATE, TSP_SETDATEREQ}) {
        tsp_message set = message(type, 4, "delta");
        set.time = {741476948, 0};
        tracemsg(&set, &a);
        EXPECT_EQ(text(), std::string(tsp_typename[type]) +
                              " 1 4      Jun 30 21:49:08 10.0.0.5        delta\n");
    }

    // Type 30 is traced by its number, as #30, in place of a name.
    tsp_message odd = message(30, 1, "eps");
    tracemsg(&odd, &a);
    EXPECT_EQ(text(), "#30 1 1      10.0.0.5        eps\n");
}

TEST_F(Trace, NothingWhileTracingIsOff)
{
    tracing = 0;
    const tsp_message m = message(TSP_ACK, 7, "alpha");
    const sockaddr_in a = from("10.0.0.5");
    tracemsg(&m, &a);
    netstatus();
    tracing = 1;
    EXPECT_EQ(text(), "");
}

// A network table of four entries built by hand.
struct fournets {
    net_entry n[4]{};
    // Entry i gets the network 10.0.i.0 with a 24-bit mask, so i = 2 gives 10.0.2.0. The list must
    // hold exactly four statuses, as the links and the array are made for four. The entries point
    // at each other and the global table points at the first, so the object must stay in place
    // while in use.
    explicit fournets(std::initializer_list<int> statuses)
    {
        int i = 0;
        for (int s : statuses) {
            n[i].net = htonl(0x0a000000u + (static_cast<unsigned>(i) << 8));
            n[i].mask = htonl(0xffffff00u);
            n[i].status = s;
            n[i].next = i < 3 ? &n[i + 1] : nullptr;
            i++;
        }
        nettable = &n[0];
        upnet = nullptr;
    }
    // The globals point into this object, so they are cleared before a later test could follow
    // them into dead storage.
    ~fournets()
    {
        nettable = nullptr;
        upnet = nullptr;
    }
};

TEST_F(Trace, NetStatusCountsAndBlock)
{
    fournets t{SLAVE, MASTER, IGNORE, NOMASTER};
    delay2 = 421;
    netstatus();
    EXPECT_EQ(rolemask, 3);
    EXPECT_EQ(nets, 4);
    EXPECT_EQ(masters, 1);
    EXPECT_EQ(slaves, 1);
    // The ignored total takes in NOMASTER as well as IGNORE, which is how 1 + 1 + 2 reaches the
    // four nets.
    EXPECT_EQ(ignored, 2);
    EXPECT_EQ(text(), "Net status:\n"
                      "\t10.0.0.0        SLAVE\n"
                      "\t10.0.1.0        MASTER\n"
                      "\t10.0.2.0        IGNORE\n"
                      "\t10.0.3.0        NOMASTER\n"
                      "\tnets=4 masters=1 slaves=1 ignored=2 delay2=421\n");
}

TEST_F(Trace, InvalidStatusCountsOnlyAsNet)
{
    // Status 3 is none of the named states. It is counted in nets only, so the totals add up to 3
    // of 4, yet it still shows in rolemask.
    fournets t{3, IGNORE, IGNORE, IGNORE};
    netstatus();
    EXPECT_EQ(rolemask, 3);
    EXPECT_EQ(nets, 4);
    EXPECT_EQ(masters, 0);
    EXPECT_EQ(slaves, 0);
    EXPECT_EQ(ignored, 3);
    EXPECT_NE(text().find("\t10.0.0.0        invalid state 3\n"), std::string::npos);
}

TEST(NetTable, TakenetIgnoresEverySlaveButTheChosen)
{
    fournets t{SLAVE, NOMASTER, SLAVE, MASTER};
    // The chosen entry need not be a slave: it becomes upnet and keeps NOMASTER. The master at
    // entry 3 is left alone too.
    takenet(&t.n[1]);
    EXPECT_EQ(upnet, &t.n[1]);
    EXPECT_EQ(t.n[0].status, IGNORE);
    EXPECT_EQ(t.n[1].status, NOMASTER);
    EXPECT_EQ(t.n[2].status, IGNORE);
    EXPECT_EQ(t.n[3].status, MASTER);
}

TEST(NetTable, ChoosenetPreference)
{
    {
        fournets t{NOMASTER, MASTER, IGNORE, NOMASTER};
        // With no slave in the table there is nothing to choose, and the preferred network does
        // not count because it is a master.
        choosenet(&t.n[1]);
        EXPECT_EQ(upnet, nullptr);
    }
    {
        // The current slave network wins over the preferred one.
        fournets t{SLAVE, SLAVE, SLAVE, NOMASTER};
        upnet = &t.n[2];
        choosenet(&t.n[1]);
        EXPECT_EQ(upnet, &t.n[2]);
        EXPECT_EQ(t.n[0].status, IGNORE);
        EXPECT_EQ(t.n[1].status, IGNORE);
    }
    {
        fournets t{SLAVE, SLAVE, SLAVE, NOMASTER};
        // The current upnet is no longer a slave, so the choice falls to the preferred entry.
        upnet = &t.n[3];
        choosenet(&t.n[1]);
        EXPECT_EQ(upnet, &t.n[1]);
        EXPECT_EQ(t.n[0].status, IGNORE);
        EXPECT_EQ(t.n[2].status, IGNORE);
    }
    {
        fournets t{MASTER, SLAVE, SLAVE, NOMASTER};
        // There is no current network and the preferred one is a master, so the first slave in
        // table order is taken.
        choosenet(&t.n[0]);
        EXPECT_EQ(upnet, &t.n[1]);
        EXPECT_EQ(t.n[2].status, IGNORE);
    }
}

TEST(NetTable, NetofTakesTheFirstMatch)
{
    fournets t{NOMASTER, NOMASTER, NOMASTER, NOMASTER};
    t.n[2].net = htonl(0x0a000000u);
    t.n[2].mask = htonl(0xff000000u);
    EXPECT_EQ(netof(inet_addr("10.0.1.9")), &t.n[1]);
    EXPECT_EQ(netof(inet_addr("10.7.7.7")), &t.n[2]);
    EXPECT_EQ(netof(inet_addr("11.0.0.1")), nullptr);
}

}  // namespace
