#include "ypdb_cache.h"

#include "log_msg.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct gdbm_closer {
    void operator()(gdbm_file_info *dbf) const { gdbm_close(dbf); }
};

constexpr int IN_USE = 1;

// What a cached handle was opened from: a map rebuilt and renamed into
// place, or rewritten where it lies, must be opened afresh, or YP_SECURE
// would be read from a file that is no longer there.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};

    bool operator==(const file_identity &o) const
    {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

struct db_cache_entry {
    std::string domain;
    std::string map;
    std::unique_ptr<gdbm_file_info, gdbm_closer> handle;
    int flags = 0;
    file_identity opened;
};

// Most recently opened first; index 0 is never evicted.
std::array<db_cache_entry, YPDB_CACHE_SIZE> cache;

unsigned hexval(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

void move_to_front(int index)
{
    for (int i = index; i > 0; --i)
        std::swap(cache[i], cache[i - 1]);
}

void release(db_cache_entry &e)
{
    e.domain.clear();
    e.map.clear();
    e.handle.reset();
    e.flags = 0;
    e.opened = {};
}

file_identity identity_of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_mtim}; }

// Whether the file now at the entry's path is the one its handle reads.
bool still_in_place(const db_cache_entry &e)
{
    const std::string path = e.domain + "/" + e.map;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && identity_of(st) == e.opened;
}

void note_identity(db_cache_entry &e)
{
    struct stat st {};
    if (fstat(gdbm_fdesc(e.handle.get()), &st) == 0)
        e.opened = identity_of(st);
}

// Fills slot `index` with a freshly opened database and moves it to the
// front; a failed open leaves the slot free for the next miss.
GDBM_FILE fill(int index, const char *domain, const char *map, bool evicting)
{
    db_cache_entry &e = cache[index];
    e.domain = domain;
    e.map = map;
    e.flags = IN_USE;
    if (evicting && debug_level != 0)
        log_msg("Opening: %s/%s (%d)\n", domain, map, index);
    e.handle.reset(db_open(domain, map));
    if (!evicting && debug_level != 0)
        log_msg("Opening: %s/%s (%d) %x\n", domain, map, index, hexval(e.handle.get()));
    if (!e.handle) {
        release(e);
        return nullptr;
    }
    note_identity(e);
    GDBM_FILE h = e.handle.get();
    move_to_front(index);
    return h;
}

}  // namespace

GDBM_FILE db_open(const char *domain, const char *map)
{
    if (debug_level != 0)
        log_msg("\tdb_open(\"%s\", \"%s\")\n", domain, map);
    if (map[0] == '.' || std::strchr(map, '/') != nullptr) {
        if (debug_level != 0)
            log_msg("\t\t->Returning 0\n");
        return nullptr;
    }
    if (std::strlen(domain) + std::strlen(map) > 4094) {
        log_msg("Path to long: %s/%s\n", domain, map);
        return nullptr;
    }
    const std::string path = std::string(domain) + "/" + map;
    GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
    if (debug_level != 0) {
        if (dbf != nullptr)
            log_msg("\t\t->Returning OK!\n");
        else
            log_msg("gdbm_open: GDBM Error Code #%d\n", static_cast<int>(gdbm_errno));
    }
    return dbf;
}

GDBM_FILE ypdb_open(const char *domain, const char *map)
{
    for (int i = 0; i < YPDB_CACHE_SIZE; ++i) {
        db_cache_entry &e = cache[i];
        if (!e.handle || e.domain != domain || e.map != map)
            continue;
        if (debug_level != 0)
            log_msg("Found: %s/%s (%d)\n", e.domain.c_str(), e.map.c_str(), i);
        if (e.flags & IN_USE) {
            log_msg("\t%s/%s already open.\n", domain, map);
            return nullptr;
        }
        if (!still_in_place(e)) {
            if (debug_level != 0)
                log_msg("Closing %s/%s (%d)\n", e.domain.c_str(), e.map.c_str(), i);
            release(e);
            break;
        }
        e.flags |= IN_USE;
        return e.handle.get();
    }

    for (int i = 0; i < YPDB_CACHE_SIZE; ++i)
        if (!cache[i].handle)
            return fill(i, domain, map, false);

    for (int i = YPDB_CACHE_SIZE - 1; i > 0; --i) {
        db_cache_entry &e = cache[i];
        if (e.flags & IN_USE)
            continue;
        if (debug_level != 0)
            log_msg("Closing %s/%s (%d)\n", e.domain.c_str(), e.map.c_str(), i);
        release(e);
        return fill(i, domain, map, true);
    }

    log_msg("ERROR: Couldn't find a free cache entry!\n");
    for (int i = 0; i < YPDB_CACHE_SIZE; ++i) {
        const db_cache_entry &e = cache[i];
        log_msg("Open files: %s/%s (%d) %x (%x)\n", e.domain.c_str(), e.map.c_str(), i,
                hexval(e.handle.get()), static_cast<unsigned>(e.flags));
    }
    return nullptr;
}

int ypdb_close(GDBM_FILE handle)
{
    if (debug_level != 0)
        log_msg("ypdb_close() called\n");
    if (handle != nullptr) {
        for (db_cache_entry &e : cache) {
            if (e.handle.get() != handle)
                continue;
            e.flags &= ~IN_USE;
            return 0;
        }
    }
    log_msg("ERROR: Could not close file!\n");
    return 1;
}

void ypdb_flush()
{
    for (db_cache_entry &e : cache)
        if (e.handle && !(e.flags & IN_USE))
            release(e);
}

void ypdb_abandon()
{
    // Kept reachable so that a leak checker at the child's exit does not
    // report them; gdbm_close would release the read lock the child shares
    // with the daemon.
    static std::vector<gdbm_file_info *> abandoned;
    for (db_cache_entry &e : cache) {
        if (e.handle)
            abandoned.push_back(e.handle.release());
        release(e);
    }
}
