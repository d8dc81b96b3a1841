// The IPv6 side of the transports: udp6 and tcp6 beside the IPv4 udp and
// tcp, and the program's registrations for all four netids.
#pragma once

#include <rpc/rpc.h>

// Removes the program's registrations with the portmapper: udp and tcp,
// as pmap_unset does, and udp6 and tcp6.
void unregister_program();

// The udp6 and tcp6 transports of a stand-alone start, beside the IPv4
// ones and bound the same way: to the port given with -p (UDP when it is
// above 0, TCP from 0 up), else to one the RPC library chooses.  They are
// IPv6-only, so IPv4 callers stay on the IPv4 sockets.  IPv6 is served
// where the system has it: a failure here is logged and leaves the
// transport out, and IPv4 is served as ever.
void start_ipv6_transports(int fixed_port, bool udp, bool tcp);

// An inherited IPv6 socket (descriptor 0 of a super-server start) is
// registered for udp6 or tcp6 as well as for udp or tcp.
void register_inherited_ipv6(SVCXPRT *transp, bool stream);
