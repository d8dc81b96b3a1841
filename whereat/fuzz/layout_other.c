/* Seed of the layouts: a second unit that shares the header's entries. */
#include "layout.h"

int layout_other(struct layout_point *p) {
  p->y += p->x;
  return layout_weight(p);
}
