// Corrections sent to the controlled hosts, and the adjustment of the local clock.
#include "kairon.h"

int deltaholdoff = 0;
int trimshift = 0;

void sendcorrections(long correction) { (void)correction; /* TODO(master) */ }
void adjustclock(const timeval *c) { (void)c; /* TODO(master) */ }
void settimeall() { /* TODO(master) */ }
void advancemsgtime(tsp_message *msg, const timeval *now) { (void)msg; (void)now; /* TODO(master) */ }
