// Byte order of the wire and the type-name table.
#include "kairon.h"

#include <arpa/inet.h>

const char *const tsp_typename[TSPTYPENUMBER] = {
    "ANY",     "ADJTIME",  "ACK",        "MASTERREQ", "MASTERACK", "SETTIME", "MASTERUP",
    "SLAVEUP", "ELECTION", "ACCEPT",     "REFUSE",    "CONFLICT",  "RESOLVE", "QUIT",
    "DATE",    "DATEREQ",  "DATEACK",    "TRACEON",   "TRACEOFF",  "MSITE",   "MSITEREQ",
    "TEST",    "SETDATE",  "SETDATEREQ", "LOOP",
};

// A type beyond the table is shown as "#" and its number, so that a trace
// still tells which garbage arrived.  The type is one byte, so the text is
// short; one buffer per number keeps two calls in one printf apart.
const char *typename_of(int type)
{
    if (type >= 0 && type < TSPTYPENUMBER)
        return tsp_typename[type];
    static char unnamed[256][8];
    const int slot = type & 0xff;
    if (unnamed[slot][0] == '\0')
        std::snprintf(unnamed[slot], sizeof unnamed[slot], "#%d", slot);
    return unnamed[slot];
}

bool carriesclock(int type)
{
    return type == TSP_SETTIME || type == TSP_SETDATE || type == TSP_SETDATEREQ;
}

// The exchange's types carry time stamps in the same two 32-bit fields.
static bool carriestime(int type)
{
    return type == TSP_ADJTIME || carriesclock(type) || type == TSP_TIMEREQ ||
           type == TSP_TIMEREPLY;
}

// Both directions are the same swap: the 16-bit and 32-bit conversions of
// the sockets interface on the fields that hold numbers.
static void swapfields(tsp_message *msg)
{
    msg->seq = htons(msg->seq);
    if (carriestime(msg->type)) {
        msg->time.sec = static_cast<int32_t>(htonl(static_cast<uint32_t>(msg->time.sec)));
        msg->time.usec = static_cast<int32_t>(htonl(static_cast<uint32_t>(msg->time.usec)));
    }
}

tsp_message ownmessage(int type)
{
    tsp_message m{};
    m.type = static_cast<uint8_t>(type);
    m.version = TSP_VERSION;
    setmsgname(m, myname());
    return m;
}

void tonetorder(tsp_message *msg) { swapfields(msg); }
void tohostorder(tsp_message *msg) { swapfields(msg); }
