// The key file's grammar, the replay window, and the trailer's checks.
#include "kairon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const char *const SECRET = "00112233445566778899aabbccddeeff";

struct keycase {
    const char *text;
    int line;  // 0: accepted; -1: the file as a whole
    const char *why;
};

TEST(Keys, FileGrammar)
{
    const std::string one = std::string("1 ") + SECRET + "\n";
    const keycase cases[] = {
        {"# comment only\n\n", -1, "no key"},
        {"", -1, "no key"},
        {"7 00112233445566778899aabbccddeeff", 0, ""},
        {"  7\t00112233445566778899AABBCCDDEEFF   # trailing comment\r\n", 0, ""},
        {"# c\n7 00112233445566778899aabbccddee\n", 2,
         "secret is shorter than 128 bits (32 hex digits)"},
        {"7 00112233445566778899aabbccddeef\n", 1,
         "secret is not an even number of at most 128 hex digits"},
        {"7 00112233445566778899aabbccddeegg\n", 1, "secret is not hexadecimal"},
        {"7\n", 1, "a key id needs a secret"},
        {"0 00112233445566778899aabbccddeeff\n", 1, "key id is not a number from 1 to 4294967295"},
        {"4294967296 00112233445566778899aabbccddeeff\n", 1,
         "key id is not a number from 1 to 4294967295"},
        {"x1 00112233445566778899aabbccddeeff\n", 1, "key id is not a number from 1 to 4294967295"},
        {"7 00112233445566778899aabbccddeeff extra\n", 1, "more than a key id and a secret"},
        {"7 00112233445566778899aabbccddeeff\n7 ffeeddccbbaa99887766554433221100\n", 2,
         "key 7 is listed twice"},
        {"1 00112233445566778899aabbccddeeff\n2 00112233445566778899aabbccddeeff\n"
         "3 00112233445566778899aabbccddeeff\n",
         3, "more than two keys"},
    };
    for (const keycase &c : cases) {
        keyset k;
        std::string why;
        EXPECT_EQ(parsekeys(c.text, k, &why), c.line) << c.text;
        if (c.line != 0) {
            EXPECT_EQ(why, c.why) << c.text;
        }
    }
}

TEST(Keys, TheFirstKeySignsAndBothAreKept)
{
    keyset k;
    std::string why;
    ASSERT_EQ(parsekeys("# new key second\n5 00112233445566778899aabbccddeeff\n"
                        "6 " +
                            std::string(128, 'a') + "\n",
                        k, &why),
              0);
    ASSERT_EQ(k.count, 2u);
    EXPECT_EQ(k.keys[0].id, 5u);
    EXPECT_EQ(k.keys[0].secretlen, 16u);
    EXPECT_EQ(k.keys[0].secret[15], 0xff);
    EXPECT_EQ(k.keys[1].id, 6u);
    EXPECT_EQ(k.keys[1].secretlen, 64u);
}

TEST(Replay, WindowAcrossTheEpochsAndOutOfOrder)
{
    replaywindow w;
    const uint64_t epoch = uint64_t{3} << 32;
    EXPECT_TRUE(w.accept(epoch + 10));
    EXPECT_FALSE(w.accept(epoch + 10));  // at once
    EXPECT_TRUE(w.accept(epoch + 8));    // late, not seen
    EXPECT_FALSE(w.accept(epoch + 8));
    EXPECT_TRUE(w.accept(epoch + 100));
    EXPECT_TRUE(w.accept(epoch + 37));   // 63 behind: still in the window
    EXPECT_FALSE(w.accept(epoch + 36));  // 64 behind: too old
    EXPECT_FALSE(w.accept(epoch + 10));  // long gone
    // A restart takes the next epoch: its first guard is above all of these.
    EXPECT_TRUE(w.accept((uint64_t{4} << 32) + 0));
    EXPECT_FALSE(w.accept(epoch + 101));
    // The 16-bit sequence number has no part in it: 70000 guards later.
    EXPECT_TRUE(w.accept((uint64_t{4} << 32) + 70000));
}

bool anywhere(in_addr_t) { return true; }
bool nowhere(in_addr_t) { return false; }

class Trailer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(loadcrypto(&error)) << error;
        keyset k;
        std::string why;
        ASSERT_EQ(parsekeys(std::string("3 ") + SECRET + "\n", k, &why), 0);
        usekeys(k);
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr("10.1.0.1");
        from.sin_port = htons(525);
        to = from;
        to.sin_addr.s_addr = inet_addr("10.1.0.255");
        msg = ownmessage(TSP_ADJTIME);
        msg.seq = htons(4321);
        ASSERT_EQ(signdatagram(out.data(), &msg, from, to, 0x0000000500000007ULL), SIGNEDLEN);
    }
    int check(std::size_t len = SIGNEDLEN, bool (*isdest)(in_addr_t) = anywhere)
    {
        uint64_t guard = 0;
        const int v = checkdatagram(out.data(), len, from, isdest, &guard);
        if (v == AUTH_OK) {
            EXPECT_EQ(guard, 0x0000000500000007ULL);
        }
        return v;
    }
    sockaddr_in from{}, to{};
    tsp_message msg{};
    std::array<uint8_t, SIGNEDLEN> out{};
};

TEST_F(Trailer, EachPartCounts)
{
    EXPECT_EQ(check(), AUTH_OK);
    std::array<uint8_t, sizeof msg> sent;
    std::memcpy(sent.data(), &msg, sizeof msg);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), out.begin()));  // the message is unchanged
    EXPECT_EQ(check(sizeof(tsp_message)), AUTH_UNSIGNED);
    EXPECT_EQ(check(SIGNEDLEN - 1), AUTH_MALFORMED);
    EXPECT_EQ(check(SIGNEDLEN, nowhere), AUTH_MISDIRECTED);
    // Every byte of message and trailer is covered, and so is the sender.
    for (std::size_t i = 0; i < SIGNEDLEN; i++) {
        out[i] ^= 0x01;
        const int v = check();
        EXPECT_NE(v, AUTH_OK) << "byte " << i;
        out[i] ^= 0x01;
    }
    from.sin_port = htons(526);
    EXPECT_EQ(check(), AUTH_BADMAC);
    from.sin_port = htons(525);
    from.sin_addr.s_addr = inet_addr("10.1.0.9");
    EXPECT_EQ(check(), AUTH_BADMAC);
}

TEST_F(Trailer, KeyIdMustBeHeld)
{
    keyset k;
    std::string why;
    ASSERT_EQ(parsekeys(std::string("4 ") + SECRET + "\n", k, &why), 0);
    usekeys(k);
    EXPECT_EQ(check(), AUTH_UNKNOWNKEY);
    // Both keys held while one is changed for the other: either is accepted.
    ASSERT_EQ(parsekeys(std::string("4 ") + SECRET + "\n3 " + SECRET + "\n", k, &why), 0);
    usekeys(k);
    EXPECT_EQ(check(), AUTH_OK);
}

}  // namespace
