// The service loop: signals, the dispatcher and the loop that hands each
// ready descriptor to the RPC library.
#pragma once

#include <rpc/rpc.h>

#include <csignal>

// Set while the dispatcher runs; read by the idle alarm.
extern volatile sig_atomic_t in_dispatch;

void xfr_dispatch(svc_req *rqstp, SVCXPRT *transp);

void install_signals();
// Arms the idle exit of a super-server start.
void arm_idle_alarm(int inherited_socktype);

[[noreturn]] void service_loop();
