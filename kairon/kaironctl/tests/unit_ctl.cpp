// The operators' client's pure parts: command line, date argument, answer
// matching, the request on the wire.
#include "ctl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>

namespace {

using ctl::Command;

// Turns a braced list into the vector that a table row needs. The views point to string literals,
// so they outlive the list.
std::vector<std::string_view> words(std::initializer_list<std::string_view> w) { return w; }

// One command line and what parseargs should make of it. Where `ok` is false, the fields after it
// are not compared; the test then wants only a non-empty error.
struct ArgsCase {
    std::vector<std::string_view> args;
    bool ok;
    Command command;
    std::string port;
    std::string when;
    std::vector<std::string> hosts;
};

TEST(ParseArgs, Table)
{
    const ArgsCase cases[] = {
        {words({"msite"}), true, Command::msite, "", "", {}},
        {words({"msite", "a", "b"}), true, Command::msite, "", "", {"a", "b"}},
        {words({"-p", "6000", "msite", "a"}), true, Command::msite, "6000", "", {"a"}},
        {words({"-p6000", "test"}), true, Command::test, "6000", "", {}},
        {words({"--", "test", "h"}), true, Command::test, "", "", {"h"}},
        {words({"trace", "on", "h1", "h2"}), true, Command::traceon, "", "", {"h1", "h2"}},
        {words({"trace", "off"}), true, Command::traceoff, "", "", {}},
        {words({"date", "-5"}), true, Command::date, "", "-5", {}},
        {words({"date", "1200", "h"}), true, Command::date, "", "1200", {"h"}},
        {words({"election", "h"}), true, Command::election, "", "", {"h"}},
        {words({"help"}), true, Command::help, "", "", {}},
        {words({"?"}), true, Command::help, "", "", {}},
        {words({"-h"}), true, Command::help, "", "", {}},
        {words({}), false, Command::help, "", "", {}},
        {words({"-p"}), false, Command::help, "", "", {}},
        {words({"-x", "msite"}), false, Command::help, "", "", {}},
        {words({"frob"}), false, Command::help, "", "", {}},
        {words({"trace"}), false, Command::help, "", "", {}},
        {words({"trace", "maybe", "h"}), false, Command::help, "", "", {}},
        {words({"date"}), false, Command::help, "", "", {}},
        {words({"date", "1200", "h1", "h2"}), false, Command::help, "", "", {}},
        {words({"election"}), false, Command::help, "", "", {}},
        {words({"help", "me"}), false, Command::help, "", "", {}},
        // Options come before the command only.
        {words({"msite", "-p", "1"}), true, Command::msite, "", "", {"-p", "1"}},
        {words({"-K", "/k", "-p", "7", "test"}), true, Command::test, "7", "", {}},
        {words({"-K/k", "test"}), true, Command::test, "", "", {}},
        {words({"-K"}), false, Command::help, "", "", {}},
    };
    for (const auto &c : cases) {
        std::string text;
        for (auto w : c.args)
            text += std::string(w) + " ";
        SCOPED_TRACE(text);
        ctl::ParsedArgs p = ctl::parseargs(c.args);
        ASSERT_EQ(p.invocation.has_value(), c.ok) << p.error;
        if (!c.ok) {
            EXPECT_FALSE(p.error.empty());
            continue;
        }
        EXPECT_EQ(p.invocation->command, c.command);
        EXPECT_EQ(p.invocation->port, c.port);
        EXPECT_EQ(p.invocation->when, c.when);
        EXPECT_EQ(p.invocation->hosts, c.hosts);
        EXPECT_EQ(p.invocation->keyfile, text.find("-K") != std::string::npos ? "/k" : "");
    }
}

// TZ belongs to the whole process, so it is set before each test and put back afterwards;
// otherwise the zone chosen by one test would shift the calendar results of the next.
class ParseDate : public ::testing::Test {
protected:
    void SetUp() override { settz("UTC0"); }
    void TearDown() override { settz("UTC0"); }
    static void settz(const char *tz)
    {
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ by itself, so the change has to be made known with
        // tzset.
        tzset();
    }
};

// The error mark is in `usec` because a valid result has no negative microseconds, while -1 is a
// valid `sec`: the row "-1797734013" expects it.
struct DateCase {
    const char *text;
    long long sec;
    long usec;  // negative: an error is expected
};

// 2026-12-20 02:33:32.250000 UTC.
constexpr timeval NOW = {1797734012, 250000};

TEST_F(ParseDate, FormsInUtc)
{
    // The seconds can be checked against NOW, which is 02:33:32. 05:30 is 10588 s later, so
    // 1797734012 + 10588 = 1797744600, and the 25th adds five days, 432000 s. For "-1.5", 12.25 -
    // 1.5 = 10.75 gives the last two digits of the seconds and 750000 microseconds.
    const DateCase cases[] = {
        {"0530", 1797744600, 0},  // today, 05:30:00
        {"0530.00", 1797744600, 0},
        {"0233.32", 1797734012, 0},  // seconds given, microseconds dropped
        {"250530", 1798176600, 0},   // the 25th
        {"12250530", 1798176600, 0},
        {"2612250530", 1798176600, 0},
        {"202612250530", 1798176600, 0},
        {"01052359", 1767657540, 0},      // January of this year
        {"1206301200", 1341057600, 0},    // yy below 69 is 20yy
        {"9901020304", 915246240, 0},     // yy from 69 on is 19yy
        {"203801190314", 2147483640, 0},  // the last minute the wire can carry
        {"@100", 100, 0},
        {"+4.2", 1797734016, 450000},
        {"+0.75", 1797734013, 0},  // the microseconds carry
        {"-1.5", 1797734010, 750000},
        {"-0.25", 1797734012, 0},
        {"+20", 1797734032, 250000},
        {"-1797734013", -1, 250000},  // 1969 still fits the wire
        // Errors.
        {"", -1, -1},
        {"123", -1, -1},
        {"12345", -1, -1},
        {"2400", -1, -1},
        {"1260", -1, -1},
        {"0530.60", -1, -1},
        {"0530.5", -1, -1},
        {"1300.", -1, -1},
        {"13011200", -1, -1},    // month 13
        {"00011200", -1, -1},    // month 0
        {"02301200", -1, -1},    // no 30th of February
        {"0001001200", -1, -1},  // no day 0
        {"12a0", -1, -1},
        {"+", -1, -1},
        {"+1.1234567", -1, -1},
        {"+1e3", -1, -1},
        {"@", -1, -1},
        {"@-5", -1, -1},
        {"@4294967296", -1, -1},
        {"206803040506", -1, -1},  // beyond the 32-bit seconds of the wire
        {"+999999999", -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        auto t = ctl::parsedate(c.text, NOW, &why);
        // A refused time must also come with a reason, because that text is what the operator
        // sees.
        if (c.usec < 0) {
            EXPECT_FALSE(t.has_value()) << t->tv_sec;
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(t.has_value()) << why;
        EXPECT_EQ(t->tv_sec, c.sec);
        EXPECT_EQ(t->tv_usec, c.usec);
    }
}

TEST_F(ParseDate, LocalTimeAndItsGaps)
{
    // In a TZ string the sign runs west, so CET-1 is one hour ahead of UTC. Summer time starts on
    // the last Sunday of March at the default 02:00 and ends on the last Sunday of October at
    // 03:00.
    settz("CET-1CEST,M3.5.0,M10.5.0/3");
    std::string why;
    // Shows that mktime is left to find out about summer time: 12:00 is two hours ahead of UTC
    // here. Taken as winter time it would be 11:00 UTC, 3600 more than expected.
    auto summer = ctl::parsedate("2606301200", NOW, &why);
    ASSERT_TRUE(summer.has_value()) << why;
    EXPECT_EQ(summer->tv_sec, 1782813600);  // 2026-06-30 10:00 UTC
    // 02:30 on the last Sunday of March does not exist there.
    EXPECT_FALSE(ctl::parsedate("2603290230", NOW, &why).has_value());
    EXPECT_NE(why.find("no such local time"), std::string::npos);
    // "Today" is the local date: 2026-12-20 03:33 local.
    auto today = ctl::parsedate("2300", NOW, &why);
    ASSERT_TRUE(today.has_value());
    EXPECT_EQ(today->tv_sec, 1797804000);
}

// A message as classify gets it, with its fields in host byte order. The name is filled in for
// realism, though classify does not look at it.
tsp_message received(int type, uint16_t seq, int version = TSP_VERSION)
{
    tsp_message m{};
    m.type = static_cast<uint8_t>(type);
    m.version = static_cast<uint8_t>(version);
    m.seq = seq;
    setmsgname(m, "master");
    return m;
}

TEST(Classify, Table)
{
    const in_addr_t asked = inet_addr("10.1.0.2"), other = inet_addr("10.1.0.9");
    const ctl::Expectation byseq{TSP_ACK, 77, true}, msite{TSP_ACK, 77, false},
        date{TSP_DATEACK, 500, true};
    struct Case {
        const char *what;
        ctl::Expectation want;
        tsp_message msg;
        std::size_t len;
        in_addr_t from;
        ctl::Verdict verdict;
    };
    const Case cases[] = {
        {"ack with our seq", byseq, received(TSP_ACK, 77), 76, asked, ctl::Verdict::answer},
        {"ack for another request", byseq, received(TSP_ACK, 78), 76, asked, ctl::Verdict::ignore},
        {"ack from elsewhere", byseq, received(TSP_ACK, 77), 76, other, ctl::Verdict::foreign},
        {"other seq from elsewhere", byseq, received(TSP_ACK, 5), 76, other, ctl::Verdict::ignore},
        {"wrong type", byseq, received(TSP_DATEACK, 77), 76, asked, ctl::Verdict::ignore},
        {"version 0", byseq, received(TSP_ACK, 77, 0), 76, asked, ctl::Verdict::answer},
        {"version 2", byseq, received(TSP_ACK, 77, 2), 76, asked, ctl::Verdict::ignore},
        {"short datagram", byseq, received(TSP_ACK, 77), 75, asked, ctl::Verdict::ignore},
        {"slave's msite answer", msite, received(TSP_ACK, 4242), 76, asked, ctl::Verdict::answer},
        {"master's msite answer", msite, received(TSP_ACK, 77), 76, asked, ctl::Verdict::answer},
        {"msite answer, elsewhere", msite, received(TSP_ACK, 77), 76, other, ctl::Verdict::foreign},
        {"stray ack, elsewhere", msite, received(TSP_ACK, 4242), 76, other, ctl::Verdict::ignore},
        {"dateack", date, received(TSP_DATEACK, 500), 76, asked, ctl::Verdict::answer},
        {"ack is no dateack", date, received(TSP_ACK, 500), 76, asked, ctl::Verdict::ignore},
        // A keyed host's refusal names the request's number.
        {"refusal", date, received(TSP_REFUSE, 500), 76, asked, ctl::Verdict::refused},
        {"refusal of msite", msite, received(TSP_REFUSE, 77), 76, asked, ctl::Verdict::refused},
        {"refusal of another", date, received(TSP_REFUSE, 501), 76, asked, ctl::Verdict::ignore},
        {"refusal, elsewhere", date, received(TSP_REFUSE, 500), 76, other, ctl::Verdict::ignore},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ctl::classify(c.want, c.msg, c.len, c.from, asked), c.verdict);
    }
}

TEST(Exchange, EveryCommandSendsItsType)
{
    // The two trace commands share an answer type and differ in the request. Election and test
    // send the same request; what separates them is that parseargs insists on a host for election.
    EXPECT_EQ(ctl::exchangefor(Command::msite).request, TSP_MSITE);
    EXPECT_EQ(ctl::exchangefor(Command::msite).answer, TSP_ACK);
    EXPECT_EQ(ctl::exchangefor(Command::traceon).request, TSP_TRACEON);
    EXPECT_EQ(ctl::exchangefor(Command::traceoff).request, TSP_TRACEOFF);
    EXPECT_EQ(ctl::exchangefor(Command::traceoff).answer, TSP_ACK);
    EXPECT_EQ(ctl::exchangefor(Command::date).request, TSP_SETDATE);
    EXPECT_EQ(ctl::exchangefor(Command::date).answer, TSP_DATEACK);
    EXPECT_EQ(ctl::exchangefor(Command::election).request, TSP_TEST);
    EXPECT_EQ(ctl::exchangefor(Command::test).request, TSP_TEST);
    EXPECT_EQ(ctl::exchangefor(Command::test).answer, TSP_ANY);
}

// The bytes as they leave, written out by hand.
TEST(Request, OnTheWire)
{
    // The bytes all differ, so a swapped or misplaced one shows up at its offset.
    timeval when{0x01020304, 0x00050607};
    tsp_message m = ctl::makerequest(TSP_SETDATE, 0x1234, "ops", &when);
    tonetorder(&m);
    // Looking at the object through unsigned char is allowed for any type and shows the layout
    // exactly as sendto would pass it on.
    const auto *b = reinterpret_cast<const unsigned char *>(&m);
    // Type, version, two bytes of sequence number, four of seconds and four of microseconds, high
    // byte first, with the name starting at offset 12.
    const unsigned char head[] = {22, 1, 0x12, 0x34, 1, 2, 3, 4, 0, 5, 6, 7, 'o', 'p', 's', 0};
    for (std::size_t i = 0; i < sizeof head; i++)
        EXPECT_EQ(b[i], head[i]) << "offset " << i;
    // The rest of the name field, up to the end of the 76 bytes, must go out as zeros.
    for (std::size_t i = sizeof head; i < 76; i++)
        EXPECT_EQ(b[i], 0) << "offset " << i;

    // The other extremes: no time, so offsets 4 to 11 stay zero, a sequence number near its upper
    // limit, and a name of 80 characters, longer than its field.
    tsp_message q = ctl::makerequest(TSP_MSITE, 0xfffe, std::string(80, 'n'), nullptr);
    tonetorder(&q);
    const auto *qb = reinterpret_cast<const unsigned char *>(&q);
    EXPECT_EQ(qb[0], 19);
    EXPECT_EQ(qb[2], 0xff);
    EXPECT_EQ(qb[3], 0xfe);
    for (std::size_t i = 4; i < 12; i++)
        EXPECT_EQ(qb[i], 0) << "offset " << i;
    // The field starts at offset 12 and takes 64 bytes: 63 characters of the name, the last at
    // offset 74, and the NUL at 75.
    EXPECT_EQ(qb[12 + 62], 'n');
    EXPECT_EQ(qb[12 + 63], 0);  // a long name is cut so that its NUL fits
}

TEST(Printable, EscapesWhatATerminalWouldObey)
{
    EXPECT_EQ(ctl::printable("alpha-1.lab"), "alpha-1.lab");
    // The escape byte 0x1b is 033 in octal. The "[2J" after it is printable and passes unchanged,
    // harmless without its lead byte.
    EXPECT_EQ(ctl::printable("a\033[2Jb"), "a\\033[2Jb");
    // A backslash is 0x5c, octal 134, so a name holding the text \033 cannot be confused with an
    // escaped control byte.
    EXPECT_EQ(ctl::printable("back\\slash"), "back\\134slash");
    // 0xff is negative where char is signed, so this row would fail if printable did not go
    // through unsigned char. The newline becomes \012 and cannot break the output line.
    EXPECT_EQ(ctl::printable(std::string_view("\xff\n", 2)), "\\377\\012");
}

}  // namespace
