/* Seed of the layouts: the unit of main. */
#include "layout.h"

int main(int argc, char **argv) {
  struct layout_point p = {argc, 2, argv[0]};
  return layout_weight(&p) + layout_other(&p);
}
