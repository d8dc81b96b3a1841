// The Internet checksum (RFC 1071) of the ICMP request.
#include "kairon.h"

uint16_t inetchecksum(const void *buf, int len)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    uint32_t sum = 0;
    // 16-bit words as they lie in memory, so the result needs no byte swap.
    for (; len > 1; p += 2, len -= 2) {
        uint16_t word;
        std::memcpy(&word, p, 2);
        sum += word;
    }
    if (len == 1) {
        uint16_t word = 0;
        std::memcpy(&word, p, 1);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}
