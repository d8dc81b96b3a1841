// Wire records of the map transfer program.  Clients depend on every
// number here: the program identity, the field order and the status values.
#pragma once

#include <rpc/rpc.h>

inline constexpr rpcprog_t MAPFERRY_FREEBSD_PROG = 600100069;
inline constexpr rpcvers_t MAPFERRY_FREEBSD_VERS = 1;
inline constexpr rpcproc_t XFRPROC_NULL = 0;
inline constexpr rpcproc_t XFRPROC_FETCH = 1;

// Longest map, domain and file name a request may carry.
inline constexpr u_int XFR_NAME_MAX = 64;
// Largest request record the server reads from a connection.  A request
// needs little more than a kilobyte; a longer one up to this size is still
// read whole, so that an overlong name gets the decode error.
inline constexpr int XFR_RECORD_MAX = 128 * 1024;
// Largest block the server puts into one reply unit.
inline constexpr u_int XFR_BLOCK_MAX = 65535;

enum xfrstat : int {
    XFRSTAT_REFUSED = 2,
    XFRSTAT_BADNAME = 3,
    XFRSTAT_NOACCESS = 4,
    XFRSTAT_READERR = 7,
    XFRSTAT_DONE = 8,
    XFRSTAT_FLAVOUR = 9,
    XFRSTAT_FORMAT = 10,
};

struct xfr_request {
    char *xfrmap;
    char *xfrdomain;
    char *xfrmap_filename;
    enum_t xfrdb_format;
    enum_t xfrdb_flavour;
};

struct xfr_reply {
    bool_t ok;
    struct {
        u_int block_len;
        char *block_val;
    } block;
    enum_t status;
};

bool_t xdr_xfr_request(XDR *xdrs, xfr_request *req);
bool_t xdr_xfr_reply(XDR *xdrs, xfr_reply *rep);
