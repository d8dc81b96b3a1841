// The network-wide correction: an approximate median of the clock differences.
#include "kairon.h"

int32_t networkdelta() { return 0; /* TODO(master) */ }

int32_t approxmedian(float a, float *e, const int32_t *values, int n, unsigned limit)
{
    (void)e; (void)values; (void)n; (void)limit;
    return static_cast<int32_t>(a);   // TODO(master)
}
