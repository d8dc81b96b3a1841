// The Internet checksum of the ICMP request.
#include "kairon.h"

uint16_t inetchecksum(const void *buf, int len)
{
    (void)buf; (void)len;
    return 0;   // TODO(master)
}
