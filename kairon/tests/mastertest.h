// Helpers of the master role's unit tests: the trace written to a scratch
// file, and the syslog lines that isolate captures.
#pragma once

#include "kairon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mastertest {

// An empty controlled-host table whose slot 0 is this host, named ownname.
inline void freshtable(const char *ownname)
{
    std::memset(slavetable, 0, sizeof slavetable);
    std::strcpy(slavetable[0].name, ownname);
    inithosttable();
}

// Sends the trace to a scratch file.
inline void opentrace()
{
    tracefile = tmpfile();
    ASSERT_NE(tracefile, nullptr);
    tracing = 1;
}

inline void closetrace()
{
    if (tracefile != nullptr) {
        EXPECT_EQ(fclose(tracefile), 0);
    }
    tracefile = nullptr;
    tracing = 0;
}

// What was traced since the last call; the file is emptied.
inline std::string taketrace()
{
    EXPECT_EQ(fflush(tracefile), 0);
    rewind(tracefile);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tracefile)) > 0)
        text.append(buf, n);
    rewind(tracefile);
    if (ftruncate(fileno(tracefile), 0) != 0)
        ADD_FAILURE() << "cannot empty the trace";
    return text;
}

// Whether the captured syslog holds text; it arrives with a little delay.
inline bool syslogsays(const std::string &text)
{
    const char *path = getenv("LAB_SYSLOG");
    for (int i = 0; path != nullptr && i < 100; i++) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        if (all.str().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace mastertest
