// The service loop: signals, the dispatcher, and the TCP connections the
// RPC library holds, with their deadlines and their cap.
#pragma once

#include <rpc/rpc.h>
#include <sys/types.h>

#include <csignal>

// Seconds a connection may stay open without a request (--idle-timeout).
extern int idle_timeout;
// Connections open at once at most (--max-connections); fewer when the
// descriptor limit leaves less room.
extern int max_connections;

// Set while the dispatcher runs; read by the idle alarm.
extern volatile sig_atomic_t in_dispatch;

void xfr_dispatch(svc_req *rqstp, SVCXPRT *transp);

void install_signals();
// Arms the idle exit of a super-server start.
void arm_idle_alarm(int inherited_socktype);
// The service sockets the daemon created; every other descriptor of the
// library's poll set is a caller's connection.
void note_service_socket(int fd, bool listening);

// The daemon itself writes a transfer's answer on connection `fd`, from
// the service loop.
void conn_sending_started(int fd);

// A transfer child sends on connection `fd`: the daemon leaves it alone
// until the child ends.
void conn_transfer_started(pid_t child, int fd);

[[noreturn]] void service_loop();
