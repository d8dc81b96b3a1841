// The receive queue with its automatic acknowledgements, and message printing.
#include "kairon.h"

tsp_message lastmsg;
sockaddr_in lastfrom;
net_entry *lastnet;
timeval lastrecvtime;

tsp_message *readmsg(int type, const char *name, const timeval *wait, net_entry *net)
{
    (void)type; (void)name; (void)wait; (void)net;
    return nullptr;   // TODO(core)
}

void Masterack() {}
void Slaveack() {}
void Ignoreack() {}
void tracemsg(const tsp_message *msg, const sockaddr_in *addr) { (void)msg; (void)addr; /* TODO(core) */ }
