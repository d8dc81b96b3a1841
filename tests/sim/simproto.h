// The calls between a simulated process (libkaironsim.so, loaded into it) and
// the simulation server.  One request, one answer, over a SOCK_SEQPACKET
// socket pair whose process end is descriptor SIM_FD in the process.
//
// Every answer carries the host's clock as it reads at that moment: time does
// not pass while a process runs, so the library answers clock reads from the
// last answer until its next call.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace sim {

constexpr int SIM_FD = 1000;  // the process's end of the socket pair
constexpr uint32_t PROTO_VERSION = 3;
constexpr std::size_t MAXDATA = 2048;  // a datagram, a syslog line
constexpr int MAXIFS = 16;
constexpr int MAXWAIT = 64;  // descriptors in one wait

enum op : uint32_t {
    OP_HELLO = 1,
    OP_SOCKET,
    OP_BIND,
    OP_CONNECT,
    OP_SETSOCKOPT,
    OP_GETSOCKOPT,
    OP_GETSOCKNAME,
    OP_SENDTO,
    OP_RECVFROM,
    OP_WAIT,
    OP_CLOSE,
    OP_PENDING,  // bytes of the next datagram (FIONREAD)
    OP_ADJTIME,
    OP_ADJTIMEX,
    OP_SETTIME,
    OP_SYSLOG,
    OP_WTMP,
    OP_UNCOVERED,  // a call the library does not cover: the process aborts next
};

struct request {
    uint32_t op;
    uint32_t len;  // bytes of data used
    int32_t sid;   // the server's socket number, where one is concerned
    int32_t flags;
    int64_t a, b, c, d;  // call-specific numbers
    sockaddr_in addr;
    char data[MAXDATA];
};

struct answer {
    int64_t ret;  // the call's result; -1 with err set on failure
    int32_t err;
    uint32_t len;
    int64_t realtime_ns;  // the host's clock now
    int64_t mono_ns;      // its monotonic clock now
    int64_t a, b, c, d;
    sockaddr_in addr;
    char data[MAXDATA];
};

// What a wait asks about each descriptor, and what it gets back (poll bits).
struct waitentry {
    int32_t sid;
    int16_t events;
    int16_t revents;
};

// The host as the process sees it, sent in the answer to OP_HELLO.
struct ifdesc {
    char name[16];
    uint32_t flags;  // IFF_*
    in_addr_t addr, mask, broadaddr, dstaddr;
};

struct hostdesc {
    char hostname[64];
    int32_t nifs;
    uint64_t seed;  // for the process's own randomness (std::random_device)
    ifdesc ifs[MAXIFS];
};
static_assert(sizeof(hostdesc) <= MAXDATA);

// The part of struct timex that the server reads and fills (OP_ADJTIMEX).
struct timexfields {
    uint32_t modes;
    int32_t status;
    int64_t offset, freq, maxerror, esterror, constant;
};
static_assert(sizeof(timexfields) <= MAXDATA);

// Where the daemon keeps its network table, for the server's sampling of
// roles (OP_HELLO data, after the program name).
struct daemonsyms {
    uint64_t nettable;  // address of the global `nettable`, 0 when unknown
    uint64_t upnet;
};

}  // namespace sim
