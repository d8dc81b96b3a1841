// The election held by a candidate for mastership of a network.
#include "kairon.h"

int election(net_entry *n) { (void)n; return SLAVE; /* TODO(slave) */ }
