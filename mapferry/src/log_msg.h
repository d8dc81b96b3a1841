// The daemon's single diagnostics channel and the process-wide state that
// every unit reads.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

extern std::string progname;
extern int debug_level;
// Transfer children alive; changed only from the service loop, never from
// a signal handler, so no update can be lost.
extern int child_count;
extern int served_in_child;
// Process id of the daemon itself, recorded before the service loop starts.
extern pid_t daemon_pid;

// Standard error in debug mode, else syslog at LOG_NOTICE.
void log_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
