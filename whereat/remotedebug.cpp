// Debug files fetched by build id through libdebuginfod.
#include "remotedebug.h"

#include <dlfcn.h>
#include <elfutils/debuginfod.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace whereat {

namespace {

#ifndef WHEREAT_DEBUGINFOD_LIBRARY
// Turns a build id into the path of a cached debug file or the text of a failure. fetch_debug_file
// returns early when no servers are named, then looks among its earlier answers, and only then
// calls client(), which loads the library through library() and starts one client for the run.
// During a download show_progress is called back and shares progress_subject and progress_shown
// with fetch_debug_file. These are plain variables without a lock, so calls must not overlap.
#define WHEREAT_DEBUGINFOD_LIBRARY "libdebuginfod.so.1"
#endif

// The client library, loaded when servers are first asked: linked in, it
// and the network libraries it brings would be loaded by every run, which
// would take more start-up time and memory than most runs take in all.
struct Library {
    decltype(&debuginfod_begin) begin = nullptr;
    decltype(&debuginfod_find_debuginfo) find_debuginfo = nullptr;
    decltype(&debuginfod_set_progressfn) set_progressfn = nullptr;
    decltype(&debuginfod_end) end = nullptr;
    std::string failure;
};

// Function is deduced from the field passed in, so the symbol gets the type that the header
// declares for it.
template <typename Function>
bool take(void *handle, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

const Library &library()
{
    static const Library loaded = [] {
        Library made;
        // Never closed: the client's cache cleaning may run until exit.
        void *handle = dlopen(WHEREAT_DEBUGINFOD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // The chain stops at the first step that fails, so dlerror() below describes that step.
        if (handle == nullptr || !take(handle, "debuginfod_begin", made.begin) ||
            !take(handle, "debuginfod_find_debuginfo", made.find_debuginfo) ||
            !take(handle, "debuginfod_set_progressfn", made.set_progressfn) ||
            !take(handle, "debuginfod_end", made.end)) {
            const char *why = dlerror();
            // Drops pointers already taken: client() tests only begin, so a partly filled Library
            // would pass for a loaded one.
            made = Library{};
            made.failure = why != nullptr ? why : "the debuginfod client library cannot be loaded";
        }
        return made;
    }();
    return loaded;
}

struct ClientCloser {
    void operator()(debuginfod_client *client) const { library().end(client); }
};

// Downloads smaller than this are done before a progress line could help.
constexpr long progress_threshold = 1L << 20;

// Borrowed from the caller of fetch_debug_file for the length of one download, null otherwise.
const std::string *progress_subject = nullptr;
bool progress_shown = false;

int show_progress(debuginfod_client * /*client*/, long done, long total)
{
    // Either figure is enough: with the total unknown, the line appears once 1 MiB has arrived.
    if (progress_subject != nullptr &&
        (done >= progress_threshold || total >= progress_threshold)) {
        progress_shown = true;
        if (total > 0) {
            std::fprintf(stderr, "\rfetching the debug file of %s: %ld of %ld KiB",
                         progress_subject->c_str(), done >> 10, total >> 10);
        } else {
            std::fprintf(stderr, "\rfetching the debug file of %s: %ld KiB",
                         progress_subject->c_str(), done >> 10);
        }
    }
    return 0;  // go on
}

debuginfod_client *client()
{
    static std::unique_ptr<debuginfod_client, ClientCloser> made;
    static bool tried = false;
    // Tests the attempt, not its result: a failed start leaves made null and is not repeated for
    // the next build id.
    if (!tried) {
        tried = true;
        if (library().begin == nullptr) {
            return nullptr;
        }
        made.reset(library().begin());
        // With standard error redirected no callback is set, so progress_shown stays false and no
        // erase sequence is written either.
        if (made && isatty(STDERR_FILENO) == 1) {
            library().set_progressfn(made.get(), show_progress);
        }
    }
    return made.get();
}

}  // namespace

bool debug_servers_named()
{
    const char *urls = std::getenv("DEBUGINFOD_URLS");
    // Skips leading blanks, so a value of blanks alone counts as naming no server.
    return urls != nullptr && urls[strspn(urls, " \t")] != '\0';
}

Fetched fetch_debug_file(std::span<const std::uint8_t> id, const std::string &what)
{
    static std::map<std::vector<std::uint8_t>, Fetched> asked;
    if (!debug_servers_named() || id.empty()) {
        return {};
    }
    std::vector<std::uint8_t> key(id.begin(), id.end());
    if (auto known = asked.find(key); known != asked.end()) {
        return known->second;
    }
    Fetched fetched;
    if (debuginfod_client *servers = client()) {
        progress_subject = &what;
        char *path = nullptr;
        int fd = library().find_debuginfo(servers, id.data(), static_cast<int>(id.size()), &path);
        progress_subject = nullptr;
        if (progress_shown) {
            progress_shown = false;
            std::fputs("\r\033[K", stderr);
        }
        if (fd >= 0) {
            close(fd);
            fetched.path = path;
        } else {
            // A negative result is a negated errno value.
            fetched.failure = std::strerror(-fd);
        }
        std::free(path);
    } else if (!library().failure.empty()) {
        fetched.failure = library().failure;
    } else {
        fetched.failure = "the debuginfod client cannot be started";
    }
    // Failures are remembered like paths, so a failed id is not asked for again.
    return asked.emplace(std::move(key), std::move(fetched)).first->second;
}

}  // namespace whereat
