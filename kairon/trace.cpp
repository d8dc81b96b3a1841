// The trace file: protocol activity written while tracing is on.
#include "kairon.h"

#include <cstdarg>
#include <ctime>

int tracing;
FILE *tracefile;

const char *nowtext()
{
    timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    static char text[32];
    ctime_r(&secs, text);  // 24 characters and the line end
    return text;
}

void trace(const char *fmt, ...)
{
    if (!tracing || tracefile == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(tracefile, fmt, ap);
    va_end(ap);
}

bool flushtrace() { return tracefile == nullptr || fflush(tracefile) == 0; }

void starttrace()
{
    if (tracefile == nullptr) {
        tracefile = fopen(TRACEFILE, "w");
        if (tracefile == nullptr) {
            tracing = 0;
            return;
        }
        fprintf(tracefile, "Tracing started at %s\n", nowtext());
    }
    tracing = 1;
    prunetrusted(1);
    netstatus();
    tracehosts(100);
}

void stoptrace(const char *closing)
{
    prunetrusted(1);
    netstatus();
    tracehosts(100);
    if (tracing && tracefile != nullptr) {
        fprintf(tracefile, closing, nowtext());
        // Tracing ends whatever the close says: a lost tail of the trace is
        // no reason to stop keeping time.
        fclose(tracefile);  // NOLINT(cert-err33-c)
        tracefile = nullptr;
    }
    tracing = 0;
}
