// Sending: once, or with retries until acknowledged.
#include "kairon.h"

uint16_t nextseq = 0;

void plainsend(int type, uint16_t seq, const sockaddr_in *dest) { (void)type; (void)seq; (void)dest; /* TODO(core) */ }

tsp_message *acksend(tsp_message *msg, const sockaddr_in *dest, const char *name, int acktype,
                     net_entry *net, int single)
{
    (void)msg; (void)dest; (void)name; (void)acktype; (void)net; (void)single;
    return nullptr;   // TODO(core)
}

void sendfailed(const char *unit, int where, const sockaddr_in *dest, int err)
{
    (void)unit; (void)where; (void)dest; (void)err;   // TODO(core)
}

ssize_t senddatagram(const tsp_message *msg, const sockaddr_in *dest)
{
    (void)msg; (void)dest;
    return -1;   // TODO(core)
}
