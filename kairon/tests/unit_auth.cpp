// The key file's grammar, the replay window, the senders' guards kept across
// restarts, and the trailer's checks.
#include "kairon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

std::string hex(const uint8_t *p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        std::array<char, 3> b{};
        std::snprintf(b.data(), b.size(), "%02x", p[i]);
        s += b.data();
    }
    return s;
}

struct maccase {
    std::string key;  // hex, as in a key file
    std::string data;
    const char *mac;
};

// RFC 4231's HMAC-SHA256 test cases whose keys a key file can hold
// (128 to 512 bits): 1, 3 and 4.  The data is given whole and cut into
// parts, as a datagram's MAC is made.
TEST(Mac, KnownAnswers)
{
    const maccase cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    };
    std::string error;
    ASSERT_TRUE(loadcrypto(&error)) << error;
    for (const maccase &c : cases) {
        keyset k;
        std::string why;
        ASSERT_EQ(parsekeys("1 " + c.key + "\n", k, &why), 0) << why;
        usekeys(k);
        std::array<uint8_t, MACLEN> mac{};
        const std::string_view d = c.data;
        ASSERT_TRUE(keymac(0, {d}, mac.data()));
        EXPECT_EQ(hex(mac.data(), mac.size()), c.mac) << c.key;
        mac.fill(0);
        ASSERT_TRUE(keymac(0, {d.substr(0, 3), d.substr(3, 0), d.substr(3)}, mac.data()));
        EXPECT_EQ(hex(mac.data(), mac.size()), c.mac) << c.key << " in parts";
        EXPECT_FALSE(keymac(1, {d}, mac.data()));  // no second key held
    }
}

struct senderscase {
    const char *text;
    int line;  // 0: accepted
    std::size_t count;
};

TEST(Senders, FileGrammar)
{
    const senderscase cases[] = {
        {"", 0, 0},
        {"# kairon\n\n10.1.0.1 525 21474836487\n10.1.0.2 40000 1\n", 0, 2},
        {"10.1.0.1 525 18446744073709551615\n", 0, 1},
        {"10.1.0.1 525 18446744073709551616\n", 1, 0},  // above 64 bits
        {"10.1.0.1 525 21474836487", 1, 0},             // cut short: no newline
        {"10.1.0.1 525\n", 1, 0},
        {"10.1.0.1 0 7\n", 1, 0},
        {"10.1.0.1 65536 7\n", 1, 0},
        {"10.1.0.1 525 0\n", 1, 0},
        {"10.1.0.1 525 7 8\n", 1, 0},
        {"10.1.0 525 7\n", 1, 0},
        {"# c\n10.1.0.1 525 7\nx.1.0.1 525 7\n", 3, 0},
        {"10.1.0.1 525 -7\n", 1, 0},
    };
    for (const senderscase &c : cases) {
        std::vector<heardsender> heard;
        std::string why;
        EXPECT_EQ(parsesenders(c.text, heard, &why), c.line) << c.text;
        if (c.line == 0) {
            EXPECT_EQ(heard.size(), c.count) << c.text;
        }
    }
    std::vector<heardsender> heard;
    std::string why;
    ASSERT_EQ(parsesenders("10.1.0.1 526 21474836487\n", heard, &why), 0);
    EXPECT_EQ(heard[0].addr, inet_addr("10.1.0.1"));
    EXPECT_EQ(heard[0].port, htons(526));
    EXPECT_EQ(heard[0].guard, 21474836487u);
    std::string full;
    for (std::size_t i = 0; i <= MAXSENDERS; i++)
        full += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " 525 9\n";
    EXPECT_EQ(parsesenders(full, heard, &why), static_cast<int>(MAXSENDERS) + 1);
}

sockaddr_in sender(const char *addr, int port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = inet_addr(addr);
    s.sin_port = htons(static_cast<uint16_t>(port));
    return s;
}

// What a receiver took before its restart stays taken after it; other
// senders, and the same sender's newer guards, pass.
TEST(Senders, KeptAcrossARestart)
{
    const std::string path = ::testing::TempDir() + "kairon-senders";
    forgetsenders();
    const sockaddr_in alpha = sender("10.1.0.1", 525), ctl = sender("10.1.0.1", 40000);
    const uint64_t epoch = uint64_t{5} << 32;
    ASSERT_TRUE(acceptguard(alpha, epoch + 10));
    ASSERT_TRUE(acceptguard(alpha, epoch + 8));
    ASSERT_TRUE(acceptguard(ctl, (uint64_t{6} << 32) + 1));
    std::string error;
    ASSERT_TRUE(savesenders(path.c_str(), &error)) << error;
    forgetsenders();
    EXPECT_TRUE(acceptguard(alpha, epoch + 10));  // a receiver without the file
    ASSERT_EQ(loadsenders(path.c_str(), &error), 0) << error;
    EXPECT_FALSE(acceptguard(alpha, epoch + 10));
    EXPECT_FALSE(acceptguard(alpha, epoch + 9));  // never seen, but older: refused
    EXPECT_FALSE(acceptguard(ctl, (uint64_t{6} << 32) + 1));
    EXPECT_TRUE(acceptguard(alpha, epoch + 11));
    EXPECT_FALSE(acceptguard(alpha, epoch + 11));
    EXPECT_TRUE(acceptguard(sender("10.1.0.2", 525), epoch + 1));
    EXPECT_TRUE(acceptguard(alpha, (uint64_t{7} << 32)));  // alpha restarted
    // No temporary file is left beside it.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
    unlink(path.c_str());
}

TEST(Senders, AFullTableOverManyPages)
{
    const std::string path = ::testing::TempDir() + "kairon-senders-full";
    forgetsenders();
    auto nth = [](std::size_t i) {
        return sender(
            ("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str(),
            525 + static_cast<int>(i % 3));
    };
    for (std::size_t i = 0; i < MAXSENDERS; i++)
        ASSERT_TRUE(acceptguard(nth(i), (uint64_t{4000000000} << 32) + i));
    std::string error;
    ASSERT_TRUE(savesenders(path.c_str(), &error)) << error;
    ASSERT_EQ(loadsenders(path.c_str(), &error), 0) << error;
    for (std::size_t i = 0; i < MAXSENDERS; i++) {
        EXPECT_FALSE(acceptguard(nth(i), (uint64_t{4000000000} << 32) + i)) << i;
        EXPECT_TRUE(acceptguard(nth(i), (uint64_t{4000000000} << 32) + i + 1)) << i;
    }
    unlink(path.c_str());
    forgetsenders();
}

TEST(Senders, MissingOrDamagedStartsEmpty)
{
    const std::string path = ::testing::TempDir() + "kairon-senders-bad";
    unlink(path.c_str());
    forgetsenders();
    const sockaddr_in alpha = sender("10.1.0.1", 525);
    ASSERT_TRUE(acceptguard(alpha, 100));
    std::string error;
    EXPECT_EQ(loadsenders(path.c_str(), &error), -1);
    EXPECT_EQ(error, path + ": No such file or directory");
    EXPECT_TRUE(acceptguard(alpha, 100));  // nothing kept
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("10.1.0.1 525 200\n10.1.0.1 52", f);  // cut off by a crash of its writer
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(loadsenders(path.c_str(), &error), 1);
    EXPECT_EQ(error, path + ":2: the last line is cut short");
    EXPECT_TRUE(acceptguard(alpha, 150));  // the whole file is dropped, not its first line
    unlink(path.c_str());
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

// The bytes a keyed host sends for the fixture's message, as first recorded:
// a change of library or layout must leave them as they are.
TEST_F(Trailer, WireBytesAsRecorded)
{
    tsp_message m{};
    m.type = TSP_ADJTIME;
    m.version = TSP_VERSION;
    m.seq = htons(4321);
    m.time.sec = static_cast<int32_t>(htonl(0));
    m.time.usec = static_cast<int32_t>(htonl(800000));
    setmsgname(m, "alpha");
    ASSERT_EQ(signdatagram(out.data(), &m, from, to, 0x0000000500000007ULL), SIGNEDLEN);
    // Message: ADJTIME, seq 4321, +0.800000 s, from "alpha" (59 bytes of name).
    EXPECT_EQ(hex(out.data(), sizeof m),
              "010110e100000000000c3500616c706861" + std::string(118, '0'));
    // Trailer: marker, version, key 3, guard 5:7, to 10.1.0.255, then the
    // HMAC-SHA256 of message, trailer head and 10.1.0.1:525 (checked
    // against another implementation when recorded).
    EXPECT_EQ(hex(out.data() + sizeof m, TRAILERLEN),
              "6b610100"
              "00000003"
              "0000000500000007"
              "0a0100ff"
              "d2c95c710bbfc54779dd5acb7047b1a4ff1e28cd31bb50e7f58f1295795eb5b1");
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
