/*
 * Defines the process-wide state with its defaults, and routes each message by the debug_level in
 * force at that moment.
 */
#include "log_msg.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

std::string progname = "mapferry";
int debug_level = 0;
int child_count = 0;
int served_in_child = 0;
pid_t daemon_pid = 0;

void log_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (debug_level != 0) {
        std::vfprintf(stderr, fmt, ap);
    } else {
        vsyslog(LOG_NOTICE, fmt, ap);
    }
    va_end(ap);
}
