// The transfer procedure: checks, the process split and the stream encoder.
#pragma once

#include "mapferry.h"

#include <csignal>
#include <string_view>

// The reply to send, or nullptr when the call has been answered already or
// the answer is left to a child process.
xfr_reply *xfr_fetch(xfr_request *req, svc_req *rqstp);

// Reply encoder that reads the open map file and encodes the whole answer.
bool_t xfr_stream(XDR *xdrs, xfr_reply *rep);

// Seconds a transfer may go without the caller taking a single byte before
// it is given up (--transfer-timeout).
extern int transfer_timeout;

// The map a file belongs to: its name without a database suffix.
std::string_view file_map_name(std::string_view filename);
