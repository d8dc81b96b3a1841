// Parses arbitrary text as mapkeeper.conf.
#include "log_msg.h"
#include "mapkeeper_conf.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/mapkeeper-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    dir = tmpl;
    // Debug mode reaches every message; its output is not wanted.
    debug_level = 1;
    // Registered after dir was constructed, so it runs while the string still exists. The file
    // goes first, as rmdir removes only empty directories.
    std::atexit([] {
        unlink((dir + "/mapkeeper.conf").c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = dir + "/mapkeeper.conf";
    // Mode "w" truncates, so nothing of a longer earlier input remains.
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    FILE *saved = stderr;
    stderr = std::fopen("/dev/null", "w");
    const rule_list rules = load_conf(dir.c_str());
    std::fclose(stderr);
    stderr = saved;
    // What the parser must guarantee for any text: a field of at least 1 and a security from 0 to
    // 3. Aborting makes the fuzzer keep the input.
    for (const access_rule &r : rules)
        if (r.field <= 0 || r.security < 0 || r.security > 3)
            std::abort();
    return 0;
}
