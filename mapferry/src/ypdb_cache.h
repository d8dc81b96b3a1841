// Small cache of open map databases: the access check needs one key test
// per call, and opening a gdbm file costs far more than that.
#pragma once

#include <gdbm.h>

inline constexpr int YPDB_CACHE_SIZE = 30;

GDBM_FILE ypdb_open(const char *domain, const char *map);
int ypdb_close(GDBM_FILE handle);
GDBM_FILE db_open(const char *domain, const char *map);

// Closes every cached handle that no caller holds (a reload: the next call
// reads the files now in place).
void ypdb_flush();
// Forgets every handle without closing it: a transfer child has closed the
// descriptors it inherited and must not touch them again.
void ypdb_abandon();
