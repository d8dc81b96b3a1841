// How an alternate file is named and where it is looked for.
#include "debugfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using whereat::alternate_candidates;
using whereat::AlternateLink;
using whereat::parse_debug_sup;
using whereat::parse_gnu_debugaltlink;

std::vector<std::uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

TEST(GnuDebugaltlink, PathThenBuildId)
{
    auto contents = bytes(std::string("/usr/lib/debug/.dwz/x.debug\0\x12\x34\xab", 31));
    auto link = parse_gnu_debugaltlink(contents);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, "/usr/lib/debug/.dwz/x.debug");
    EXPECT_EQ(link->id, (std::vector<std::uint8_t>{0x12, 0x34, 0xab}));
}

TEST(GnuDebugaltlink, WithoutPathOrTerminator)
{
    EXPECT_FALSE(parse_gnu_debugaltlink(bytes(std::string("\0\x12", 2))));
    EXPECT_FALSE(parse_gnu_debugaltlink(bytes("no terminator")));
    EXPECT_FALSE(parse_gnu_debugaltlink({}));
}

TEST(DebugSup, VersionFlagPathChecksum)
{
    auto contents = bytes(std::string("\x05\x00\x00sup.debug\0\x02\xca\xfe", 16));
    auto link = parse_debug_sup(contents, false);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, "sup.debug");
    EXPECT_EQ(link->id, (std::vector<std::uint8_t>{0xca, 0xfe}));
    // Big-endian files write the version the other way round.
    auto big = bytes(std::string("\x00\x05\x00sup.debug\0\x00", 14));
    ASSERT_TRUE(parse_debug_sup(big, true));
    EXPECT_TRUE(parse_debug_sup(big, true)->id.empty());
}

TEST(DebugSup, RefusedForms)
{
    struct Case {
        const char *title;
        std::string contents;
    };
    const Case cases[] = {
        {"the supplementary file's own", std::string("\x05\x00\x01sup\0\x00", 8)},
        {"another version", std::string("\x04\x00\x00sup\0\x00", 8)},
        {"checksum past the end", std::string("\x05\x00\x00sup\0\x05\x01", 9)},
        {"no path", std::string("\x05\x00\x00\0\x00", 5)},
        {"cut in the path", std::string("\x05\x00\x00su", 5)},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(parse_debug_sup(bytes(c.contents), false)) << c.title;
    }
}

TEST(AlternateCandidates, RelativeFromTheHoldersDirectoryThenBuildId)
{
    AlternateLink link{"../alt/x.debug", {0xab, 0xcd, 0xef}};
    const std::string directories[] = {"/usr/lib/debug", "/other"};
    EXPECT_EQ(alternate_candidates(link, "/opt/dbg/prog.debug", directories),
              (std::vector<std::string>{"/opt/dbg/../alt/x.debug",
                                        "/usr/lib/debug/.build-id/ab/cdef.debug",
                                        "/other/.build-id/ab/cdef.debug"}));
    // A holder named without a directory: the current one.
    EXPECT_EQ(alternate_candidates(link, "prog", {}), (std::vector<std::string>{"../alt/x.debug"}));
}

TEST(AlternateCandidates, AbsolutePathAsItIsAndNoShortBuildId)
{
    AlternateLink link{"/usr/lib/debug/.dwz/x.debug", {0x01}};
    const std::string directories[] = {"/usr/lib/debug"};
    EXPECT_EQ(alternate_candidates(link, "/bin/prog", directories),
              (std::vector<std::string>{"/usr/lib/debug/.dwz/x.debug"}));
}

}  // namespace
