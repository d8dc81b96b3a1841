// Clock-difference measurement with ICMP timestamps, and the time-value helpers.
#include "kairon.h"

int32_t measureddelta = DELTA_NONE;
uint16_t icmpseqbase = 0;

void roundms(timeval *out, long ms)
{
    long r = ms >= 0 ? ((ms + 3) / 5) * 5 : -(((-ms) + 3) / 5) * 5;
    out->tv_sec = r / 1000;
    out->tv_usec = (r - out->tv_sec * 1000) * 1000;
    if (out->tv_usec < 0) {
        out->tv_usec += 1000000;
        out->tv_sec -= 1;
    }
}

static void normalise(timeval *t)
{
    if (t->tv_usec > 999999) {
        t->tv_sec += 1;
        t->tv_usec -= 1000000;
    }
    if (t->tv_usec < 0) {
        t->tv_sec -= 1;
        t->tv_usec += 1000000;
    }
}

void tvadd(timeval *a, const timeval *b)
{
    a->tv_sec += b->tv_sec;
    a->tv_usec += b->tv_usec;
    normalise(a);
}

void tvsub(timeval *result, const timeval *a, const timeval *b)
{
    result->tv_sec = a->tv_sec - b->tv_sec;
    result->tv_usec = a->tv_usec - b->tv_usec;
    normalise(result);
}

int measure(long maxwait, long trialwait, const char *name, const sockaddr_in *addr)
{
    (void)maxwait; (void)trialwait; (void)name; (void)addr;
    measureddelta = DELTA_NONE;
    return MEASURE_NOREPLY;   // TODO(master)
}
