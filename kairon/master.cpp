// The master role: its loop, the controlled-host table, the synchronisation
// round, and the trace file.
#include "kairon.h"

#include <cstdarg>
#include <ctime>

// ---------------------------------------------------------------------------
// Trace file

int tracing;
FILE *tracefile;

const char *nowtext()
{
    timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    static char text[32];
    ctime_r(&secs, text);   // 24 characters and the line end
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

bool flushtrace()
{
    return tracefile == nullptr || fflush(tracefile) == 0;
}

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
        fclose(tracefile);
        tracefile = nullptr;
    }
    tracing = 0;
}

// ---------------------------------------------------------------------------
// Controlled-host table

slave_host slavetable[NHOSTS];
int slavecount;

void inithosttable() { /* TODO(master) */ }
slave_host *lookuphost(const char *name) { (void)name; return nullptr; /* TODO(master) */ }
slave_host *enrollhost(const char *name, const sockaddr_in *addr, net_entry *net)
{
    (void)name; (void)addr; (void)net;
    return &slavetable[0];   // TODO(master)
}
slave_host *drophost(slave_host *e) { return e->listprev; /* TODO(master) */ }
void dropnethosts(net_entry *net) { (void)net; /* TODO(master) */ }
void tracehosts(long holdoff) { (void)holdoff; /* TODO(master) */ }

// ---------------------------------------------------------------------------
// Master loop and synchronisation round

[[noreturn]] void masterloop()
{
    // TODO(master): until the master role is built, only serve the receive queue.
    for (;;) {
        timeval wait{3600, 0};
        readmsg(TSP_ANY, nullptr, &wait, nullptr);
    }
}

void announcemaster(net_entry *n) { (void)n; /* TODO(master) */ }
void welcomeslave(tsp_message *msg) { (void)msg; /* TODO(master) */ }
void handlequit(tsp_message *msg) { (void)msg; /* TODO(master) */ }
void masterdatechange(tsp_message *msg) { (void)msg; /* TODO(master) */ }
void syncround(long correction) { (void)correction; /* TODO(master) */ }
