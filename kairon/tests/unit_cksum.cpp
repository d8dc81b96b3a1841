// The Internet checksum of RFC 1071.
#include "kairon.h"

#include <gtest/gtest.h>

namespace {

TEST(InetChecksum, RfcExample)
{
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum
    // is its complement, 220d, lying in memory in network order.
    const unsigned char data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t sum = inetchecksum(data, sizeof data);
    unsigned char bytes[2];
    std::memcpy(bytes, &sum, 2);
    EXPECT_EQ(bytes[0], 0x22);
    EXPECT_EQ(bytes[1], 0x0d);
}

TEST(InetChecksum, WrittenBackTheWholeSumsToZero)
{
    // A timestamp request as measure builds it, with carries to fold.
    unsigned char req[40] = {13, 0, 0, 0, 0x34, 0x12, 0xff, 0xff, 0xfe, 0xdc, 0xba, 0x98};
    uint16_t sum = inetchecksum(req, sizeof req);
    std::memcpy(req + 2, &sum, 2);
    EXPECT_EQ(inetchecksum(req, sizeof req), 0);
}

TEST(InetChecksum, OddLengthPadsWithZero)
{
    const unsigned char odd[] = {0x12, 0x34, 0x56};
    const unsigned char even[] = {0x12, 0x34, 0x56, 0x00};
    EXPECT_EQ(inetchecksum(odd, 3), inetchecksum(even, 4));
    EXPECT_EQ(inetchecksum(odd, 0), 0xffff);
}

}  // namespace
