// Byte order of the wire and the type-name table.
#include "kairon.h"

#include <arpa/inet.h>

const char *const tsp_typename[TSPTYPENUMBER] = {
    "ANY",      "ADJTIME",  "ACK",      "MASTERREQ", "MASTERACK", "SETTIME",    "MASTERUP",
    "SLAVEUP",  "ELECTION", "ACCEPT",   "REFUSE",    "CONFLICT",  "RESOLVE",    "QUIT",
    "DATE",     "DATEREQ",  "DATEACK",  "TRACEON",   "TRACEOFF",  "MSITE",      "MSITEREQ",
    "TEST",     "SETDATE",  "SETDATEREQ", "LOOP",
};

const char *typename_of(int type)
{
    // TODO(core): decide and document the text for unnamed types.
    if (type >= 0 && type < TSPTYPENUMBER)
        return tsp_typename[type];
    return "#?";
}

void tonetorder(tsp_message *msg) { (void)msg; /* TODO(core) */ }
void tohostorder(tsp_message *msg) { (void)msg; /* TODO(core) */ }
