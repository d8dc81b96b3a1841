// The message as it goes on the wire, and the time-value helpers.
#include "kairon.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using bytes = std::array<uint8_t, sizeof(tsp_message)>;

// Copies the struct's raw memory, so the tests see what would be sent: the type at offset 0, the
// version at 1, the sequence number at 2 and 3, the payload from 4.
bytes wire(const tsp_message &m)
{
    bytes b;
    std::memcpy(b.data(), &m, b.size());
    return b;
}

// The sequence number is left in host order and the payload zero; a test fills in what it needs
// before it calls tonetorder.
tsp_message message(int type, uint16_t seq)
{
    tsp_message m{};
    m.type = static_cast<uint8_t>(type);
    m.version = TSP_VERSION;
    m.seq = seq;
    setmsgname(m, "alpha");
    return m;
}

TEST(ByteOrder, SequenceGoesOutBigEndianForEveryType)
{
    for (int type = 0; type < TSPTYPENUMBER; type++) {
        tsp_message m = message(type, 0x1234);
        tonetorder(&m);
        const bytes b = wire(m);
        EXPECT_EQ(b[0], type);
        EXPECT_EQ(b[1], TSP_VERSION);
        EXPECT_EQ(b[2], 0x12) << tsp_typename[type];
        EXPECT_EQ(b[3], 0x34) << tsp_typename[type];
    }
}

TEST(ByteOrder, TimeTypesGoOutBigEndian)
{
    // Seconds lie at offsets 4 to 7 and microseconds at 8 to 11. The negative value shows that the
    // sign survives as two's complement: -2 becomes ff ff ff fe.
    for (int type : {TSP_ADJTIME, TSP_SETTIME, TSP_SETDATE, TSP_SETDATEREQ}) {
        tsp_message m = message(type, 1);
        m.time.sec = 16909060;  // 01020304
        m.time.usec = -2;       // fffffffe
        tonetorder(&m);
        const bytes b = wire(m);
        const std::array<uint8_t, 8> expect{0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xfe};
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), b.begin() + 4)) << tsp_typename[type];
    }
}

TEST(ByteOrder, OtherPayloadsAndTheNameAreUntouched)
{
    // The four types that carry a time are skipped, as their payload is swapped. The comparison
    // starts at offset 4 because the sequence number before it does change.
    for (int type = 0; type < TSPTYPENUMBER; type++) {
        if (type == TSP_ADJTIME || type == TSP_SETTIME || type == TSP_SETDATE ||
            type == TSP_SETDATEREQ)
            continue;
        tsp_message m = message(type, 7);
        for (int i = 0; i < 8; i++)
            m.payload[i] = static_cast<uint8_t>(0x10 + i);
        const bytes before = wire(m);
        tonetorder(&m);
        const bytes after = wire(m);
        EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4))
            << tsp_typename[type];
    }
}

// The hop count shares its place with the first payload byte. Were it swapped as a 32-bit word,
// the 0a would move from offset 4 to offset 7.
TEST(ByteOrder, LoopHopsStayOneByte)
{
    tsp_message m = message(TSP_LOOP, 3);
    m.hops = 10;
    tonetorder(&m);
    EXPECT_EQ(wire(m)[4], 0x0a);
    tohostorder(&m);
    EXPECT_EQ(wire(m)[4], 0x0a);
    EXPECT_EQ(m.hops, 10);
}

TEST(ByteOrder, ConvertingTwiceGivesBackTheBytes)
{
    // Goes two past the known types: a message of unknown type must also survive the round trip.
    // The failure text therefore does not index tsp_typename.
    for (int type = 0; type < TSPTYPENUMBER + 2; type++) {
        tsp_message m = message(type, 0xbeef);
        m.time.sec = -123456;
        m.time.usec = 999999;
        const bytes before = wire(m);
        tonetorder(&m);
        tohostorder(&m);
        EXPECT_EQ(wire(m), before);
    }
}

TEST(ByteOrder, ReceivedBytesReadBack)
{
    // The seconds ff ff ff ff must read back as -1, not as 4294967295, and 00 07 a1 20 is 500000.
    const uint8_t in[12] = {TSP_SETTIME, 1,    0xab, 0xcd, 0xff, 0xff,
                            0xff,        0xff, 0x00, 0x07, 0xa1, 0x20};
    tsp_message m{};
    std::memcpy(&m, in, sizeof in);
    tohostorder(&m);
    EXPECT_EQ(m.seq, 0xabcd);
    EXPECT_EQ(m.time.sec, -1);
    EXPECT_EQ(m.time.usec, 500000);
}

// A name may fill its 64 bytes with no terminator, so msgname has to stop at the field's end. The
// shorter name set afterwards must also wipe the old x's behind it.
TEST(MessageName, NameWithoutNulIsTheWholeField)
{
    tsp_message m{};
    std::memset(m.name, 'x', sizeof m.name);
    EXPECT_EQ(msgname(m), std::string(64, 'x'));
    setmsgname(m, "beta");
    EXPECT_EQ(msgname(m), "beta");
    EXPECT_EQ(m.name[63], '\0');  // the bytes after the NUL are zero
}

TEST(TypeName, NamedAndUnnamedTypes)
{
    EXPECT_STREQ(typename_of(TSP_ANY), "ANY");
    EXPECT_STREQ(typename_of(TSP_SETDATEREQ), "SETDATEREQ");
    EXPECT_STREQ(typename_of(TSP_LOOP), "LOOP");
    EXPECT_STREQ(typename_of(25), "#25");
    EXPECT_STREQ(typename_of(255), "#255");
}

struct roundcase {
    long ms;
    long sec;
    long usec;
};

// Rounds to the nearest 5 ms: 6 gives 5 ms and 7 gives 10. The microseconds stay non-negative, so
// -2 rounds to -5 ms, held as -1 s plus 995000 us. The 99s show that both fields get written.
TEST(TimeValues, RoundMilliseconds)
{
    const roundcase cases[] = {
        {0, 0, 0},     {1, 0, 0},        {2, 0, 5000},        {6, 0, 5000},
        {7, 0, 10000}, {11, 0, 10000},   {200, 0, 200000},    {1500, 1, 500000},
        {-1, 0, 0},    {-2, -1, 995000}, {-1500, -2, 500000}, {3200, 3, 200000},
    };
    for (const roundcase &c : cases) {
        timeval t{99, 99};
        roundms(&t, c.ms);
        EXPECT_EQ(t.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(t.tv_usec, c.usec) << c.ms;
    }
}

// Results keep the microseconds within 0 to 999999 and let the seconds carry the sign: 1 s plus
// -1.5 s is {-1, 500000}, and 4.999999 s less 5 s is {-1, 999999}.
TEST(TimeValues, AddAndSubtractCarry)
{
    timeval a{0, 999999};
    const timeval one{0, 1};
    tvadd(&a, &one);
    EXPECT_EQ(a.tv_sec, 1);
    EXPECT_EQ(a.tv_usec, 0);

    const timeval minus{-2, 500000};  // -1.5 s
    timeval b{1, 0};
    tvadd(&b, &minus);
    EXPECT_EQ(b.tv_sec, -1);
    EXPECT_EQ(b.tv_usec, 500000);

    timeval r;
    const timeval five{5, 0}, almost{4, 999999}, four{4, 0};
    tvsub(&r, &five, &almost);
    EXPECT_EQ(r.tv_sec, 0);
    EXPECT_EQ(r.tv_usec, 1);
    tvsub(&r, &four, &five);
    EXPECT_EQ(r.tv_sec, -1);
    EXPECT_EQ(r.tv_usec, 0);
    tvsub(&r, &almost, &five);
    EXPECT_EQ(r.tv_sec, -1);
    EXPECT_EQ(r.tv_usec, 999999);
}

}  // namespace
