// Debug files fetched by build id through libdebuginfod.
#include "remotedebug.h"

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

struct ClientCloser {
    void operator()(debuginfod_client *client) const { debuginfod_end(client); }
};

// Downloads smaller than this are done before a progress line could help.
constexpr long progress_threshold = 1L << 20;

const std::string *progress_subject = nullptr;
bool progress_shown = false;

int show_progress(debuginfod_client * /*client*/, long done, long total)
{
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
    if (!tried) {
        tried = true;
        made.reset(debuginfod_begin());
        if (made && isatty(STDERR_FILENO) == 1) {
            debuginfod_set_progressfn(made.get(), show_progress);
        }
    }
    return made.get();
}

}  // namespace

bool debug_servers_named()
{
    const char *urls = std::getenv("DEBUGINFOD_URLS");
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
        int fd = debuginfod_find_debuginfo(servers, id.data(), static_cast<int>(id.size()), &path);
        progress_subject = nullptr;
        if (progress_shown) {
            progress_shown = false;
            std::fputs("\r\033[K", stderr);
        }
        if (fd >= 0) {
            close(fd);
            fetched.path = path;
        } else {
            fetched.failure = std::strerror(-fd);
        }
        std::free(path);
    } else {
        fetched.failure = "the debuginfod client cannot be started";
    }
    return asked.emplace(std::move(key), std::move(fetched)).first->second;
}

}  // namespace whereat
