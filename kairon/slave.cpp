// The slave loop, its tracking of the master, date changes and submaster duties.
#include "kairon.h"

[[noreturn]] void slaveloop()
{
    // TODO(slave): until the slave role is built, only serve the receive queue.
    for (;;) {
        timeval wait{3600, 0};
        readmsg(TSP_ANY, nullptr, &wait, nullptr);
    }
}

void recordmaster(const tsp_message *msg) { (void)msg; /* TODO(slave) */ }
void forgetmaster() { /* TODO(slave) */ }
void delayreply() { /* TODO(slave) */ }
