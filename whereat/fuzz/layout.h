/* Seed of the layouts: a type and an inline function that both units
   describe, so that dwz can share their entries in partial units. */
struct layout_point {
    int x, y;
    const char *name;
};

static inline int layout_weight(const struct layout_point *p) { return p->x * 3 + p->y; }

int layout_other(struct layout_point *p);
