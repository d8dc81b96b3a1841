// Sending: once, or with retries until acknowledged.
#include "kairon.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <syslog.h>

#include <array>
#include <cerrno>
#include <cstdlib>

uint16_t nextseq = 0;

ssize_t senddatagram(const tsp_message *msg, const sockaddr_in *dest)
{
    if (!keyed())
        return sendto(tspsock, msg, sizeof *msg, 0, reinterpret_cast<const sockaddr *>(dest),
                      sizeof *dest);
    return sendsigned(msg, dest);
}

ssize_t sendsigned(const tsp_message *msg, const sockaddr_in *dest)
{
    std::array<uint8_t, SIGNEDLEN> out;
    sockaddr_in from{};
    if (!sourcefor(*dest, &from))
        return -1;
    uint64_t guard = 0;
    try {
        guard = nextguard();
    } catch (const guard_error &e) {
        // Signing again with a used guard would be refused as a replay.
        syslog(LOG_ERR, "cannot keep the replay guard: %s", e.what.c_str());
        std::exit(1);
    }
    const std::size_t len = signdatagram(out.data(), msg, from, *dest, guard);
    if (len == 0) {
        errno = EIO;
        return -1;
    }
    return sendto(tspsock, out.data(), len, 0, reinterpret_cast<const sockaddr *>(dest),
                  sizeof *dest);
}

void sendfailed(const char *unit, int where, const sockaddr_in *dest, int err)
{
    const char *to = inet_ntoa(dest->sin_addr);
    errno = err;  // for %m
    syslog(LOG_ERR, "%s %d: sendto %s: %m", unit, where, to);
    trace("%s %d: sendto %s: %d", unit, where, to, err);
}

void plainsend(int type, uint16_t seq, const sockaddr_in *dest)
{
    // One record for the life of the process: nothing but these fields ever
    // changes in it, so its payload stays zero.
    static tsp_message out;
    out.type = static_cast<uint8_t>(type);
    out.version = TSP_VERSION;
    out.seq = seq;
    std::memset(out.payload, 0, sizeof out.payload);
    setmsgname(out, myname());
    tonetorder(&out);
    if (senddatagram(&out, dest) < 0)
        sendfailed("acksend", 65, dest, errno);
}

// The wait of each try, doubled after every silent one: 200 ms to 3200 ms.
constexpr long FIRSTWAIT_MS = 200;
constexpr int TRIES = 5;

namespace {

// A copy sent again carries its time advanced by the time since the first
// copy left: a slave set by a resent SETTIME would otherwise start as far
// behind as the copies before it waited (up to 6 s).
void restamp(tsp_message *msg, const tsp_time &stamped, const timeval &firstsent)
{
    timeval now;
    gettimeofday(&now, nullptr);
    tohostorder(msg);
    msg->time = stamped;
    advancetime(msg, &firstsent, &now);
    tonetorder(msg);
}

}  // namespace

tsp_message *acksend(tsp_message *msg, const sockaddr_in *dest, const char *name, int acktype,
                     net_entry *net, int single)
{
    msg->version = TSP_VERSION;
    msg->seq = nextseq;
    if (tracing) {
        trace("acksend: to %s: ", name != nullptr ? name : "broadcast");
        tracemsg(msg, dest);
    }
    const bool clocked = carriesclock(msg->type);
    tsp_time stamped{};
    timeval firstsent{};
    if (clocked) {
        stamped = msg->time;
        gettimeofday(&firstsent, nullptr);
    }
    tonetorder(msg);

    long waitms = FIRSTWAIT_MS;
    tsp_message *answer = nullptr;
    bool sent = false;
    for (int tries = single ? 1 : TRIES; tries > 0; tries--) {
        if (answer == nullptr) {
            if (sent && clocked)
                restamp(msg, stamped, firstsent);
            if (senddatagram(msg, dest) < 0) {
                sendfailed("acksend", 110, dest, errno);
                break;
            }
            sent = true;
        }
        timeval wait;
        roundms(&wait, waitms);
        answer = readmsg(acktype, name, &wait, net);
        if (answer != nullptr && answer->seq == nextseq)
            break;
        if (answer != nullptr)
            // A late answer to an earlier message: listen again without resending.
            trace("acksend: seq # %u!=%u\n", unsigned{answer->seq}, unsigned{nextseq});
        else
            waitms *= 2;
    }
    const uint16_t seq = nextseq++;
    return answer != nullptr && answer->seq == seq ? answer : nullptr;
}
