// The answer to a transfer over TCP, written without ever waiting on the
// caller: whatever the connection takes now, the rest when it can take more.
// The bytes on the wire are those the RPC library's record stream would
// write for the reply that xfr_stream encodes.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

enum xfr_send_result {
    XFRSEND_MORE,  // the connection is full: call again when it can take more
    XFRSEND_DONE,  // the whole answer went out
    XFRSEND_CUT,   // the connection failed or stalled: the answer was cut short
};

// Finds out once how to learn a call's transaction id from the library's
// connection record; without it transfers are sent by the library itself.
void xfr_send_init();
bool xfr_send_available();

// The transaction id of the call being served on a connection transport.
uint32_t xfr_call_xid(const SVCXPRT *transp);

// Starts the answer to call `xid` on connection `sock` from the open map
// `map_fd`, which it takes over.  Returns false (and closes the map) when
// the process has no room for another.
bool xfr_send_begin(int sock, uint32_t xid, int map_fd);

// Writes what connection `sock` takes now.  Checks the transfer deadline:
// a caller that took nothing for transfer_timeout seconds is cut off.
xfr_send_result xfr_send_step(int sock);

// Ends the answer on `sock` and closes its map; one cut short is ended
// with a reset, so that its caller sees the end at once.
void xfr_send_end(int sock, xfr_send_result how);

// Whether an answer is being written on `sock`.
bool xfr_sending_on(int sock);

// A new transfer child forgets the answers the daemon was writing.
void xfr_send_forget();

// Writes the whole answer, waiting for the connection in between; for a
// transfer child, which has nothing else to do.
xfr_send_result xfr_send_all(int sock);
