// Small cache of open map databases: the access check needs one key test
// per call, and opening a gdbm file costs far more than that.
#pragma once

#include <gdbm.h>

inline constexpr int YPDB_CACHE_SIZE = 30;

GDBM_FILE ypdb_open(const char *domain, const char *map);
int ypdb_close(GDBM_FILE handle);
GDBM_FILE db_open(const char *domain, const char *map);
