// How an alternate file is named and where it is looked for.
#include "debugfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using whereat::alternate_candidates;
using whereat::AlternateLink;
using whereat::package_shares;
using whereat::parse_debug_sup;
using whereat::parse_gnu_debugaltlink;
using whereat::split_candidates;

// Checks the parsing of links to alternate files, the order of the paths where files are looked
// for, and the lookup in a package's unit index, all on contents built in memory. bytes() turns a
// string into section contents; strings with zeros inside are built with an explicit length, as
// they would otherwise end at the first zero. UnitIndex assembles whole indexes, which
// DamagedIndexes then cuts or overwrites at chosen bytes.
std::vector<std::uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

TEST(GnuDebugaltlink, PathThenBuildId)
{
    // The 27 bytes of path, its terminator and 3 bytes of id make 31. No length precedes the id:
    // it runs to the end of the section.
    auto contents = bytes(std::string("/usr/lib/debug/.dwz/x.debug\0\x12\x34\xab", 31));
    auto link = parse_gnu_debugaltlink(contents);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, "/usr/lib/debug/.dwz/x.debug");
    EXPECT_EQ(link->id, (std::vector<std::uint8_t>{0x12, 0x34, 0xab}));
}

TEST(GnuDebugaltlink, WithoutPathOrTerminator)
{
    // An empty path is refused although an id byte follows it.
    EXPECT_FALSE(parse_gnu_debugaltlink(bytes(std::string("\0\x12", 2))));
    EXPECT_FALSE(parse_gnu_debugaltlink(bytes("no terminator")));
    EXPECT_FALSE(parse_gnu_debugaltlink({}));
}

TEST(DebugSup, VersionFlagPathChecksum)
{
    // Two bytes of version, one of flag, 9 of path and its terminator, one for the checksum's
    // length and 2 of checksum make 16.
    auto contents = bytes(std::string("\x05\x00\x00sup.debug\0\x02\xca\xfe", 16));
    auto link = parse_debug_sup(contents, false);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, "sup.debug");
    EXPECT_EQ(link->id, (std::vector<std::uint8_t>{0xca, 0xfe}));
    // Big-endian files write the version the other way round.
    auto big = bytes(std::string("\x00\x05\x00sup.debug\0\x00", 14));
    ASSERT_TRUE(parse_debug_sup(big, true));
    // A checksum of length 0 is accepted and leaves the id empty.
    EXPECT_TRUE(parse_debug_sup(big, true)->id.empty());
}

TEST(DebugSup, RefusedForms)
{
    struct Case {
        const char *title;
        std::string contents;
    };
    // Apart from the last, which stops inside the path, these keep the whole layout and spoil one
    // field. The checksum past the end, for instance, claims 5 bytes where one is left.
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
    // The ".." stays unresolved in the expected path. The id's first byte names the directory ab
    // and the rest the file cdef.debug, tried under the directories in the order given.
    EXPECT_EQ(alternate_candidates(link, "/opt/dbg/prog.debug", directories),
              (std::vector<std::string>{"/opt/dbg/../alt/x.debug",
                                        "/usr/lib/debug/.build-id/ab/cdef.debug",
                                        "/other/.build-id/ab/cdef.debug"}));
    // A holder named without a directory: the current one.
    EXPECT_EQ(alternate_candidates(link, "prog", {}), (std::vector<std::string>{"../alt/x.debug"}));
}

TEST(AlternateCandidates, AbsolutePathAsItIsAndNoShortBuildId)
{
    // An id of one byte leaves nothing for the file name after its directory, so no build id path
    // is expected although a directory is given.
    AlternateLink link{"/usr/lib/debug/.dwz/x.debug", {0x01}};
    const std::string directories[] = {"/usr/lib/debug"};
    EXPECT_EQ(alternate_candidates(link, "/bin/prog", directories),
              (std::vector<std::string>{"/usr/lib/debug/.dwz/x.debug"}));
}

// A unit index of a package, little-endian: the header, the hashes and
// rows of `slots` slots, the column kinds, the offsets and the sizes.
class UnitIndex {
public:
    UnitIndex(bool version5, std::vector<std::uint32_t> kinds, std::size_t units, std::size_t slots)
        : kinds_(std::move(kinds))
    {
        // Both forms fill 4 bytes, so with the three counts below the header is 16 bytes long
        // either way.
        if (version5) {
            put(5, 2);
            put(0, 2);
        } else {
            put(2, 4);
        }
        put(kinds_.size(), 4);
        put(units, 4);
        put(slots, 4);
        hashes_ = bytes_.size();
        // A slot takes 8 bytes of hash and 4 of row number; a column takes 4 for its kind and, per
        // unit, 4 for an offset and 4 for a size. Five columns, two units and four slots need 48 +
        // 100 bytes. All start as zero, so slots not added have row 0.
        bytes_.resize(bytes_.size() + slots * 12 + kinds_.size() * 4 * (1 + 2 * units));
        for (std::size_t k = 0; k < kinds_.size(); ++k) {
            set(hashes_ + slots * 12 + k * 4, kinds_[k], 4);
        }
        slots_ = slots;
    }

    // Rows count from 1, as 0 marks an empty slot. The caller chooses the slot, and the sizes stay
    // 0.
    void add(std::size_t slot, std::uint64_t id, std::size_t row,
             const std::vector<std::uint32_t> &offsets)
    {
        set(hashes_ + slot * 8, id, 8);
        set(hashes_ + slots_ * 8 + slot * 4, row, 4);
        // The offsets begin after the hashes, row numbers and kinds: with 2 columns and 2 slots at
        // 16 + 24 + 8 = 48.
        std::size_t table = hashes_ + slots_ * 12 + kinds_.size() * 4;
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            set(table + ((row - 1) * kinds_.size() + k) * 4, offsets[k], 4);
        }
    }

    std::vector<std::uint8_t> bytes_;

private:
    void put(std::uint64_t value, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    void set(std::size_t at, std::uint64_t value, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            // at() throws when a slot or row lies outside the index, so a mistake in a test shows
            // up instead of writing past the end.
            bytes_.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    std::vector<std::uint32_t> kinds_;
    std::size_t slots_ = 0;
    std::size_t hashes_ = 0;
};

TEST(PackageShares, Version5RowOfTheId)
{
    // info, abbrev, line, str_offsets, rnglists
    UnitIndex index(true, {1, 3, 4, 6, 8}, 2, 4);
    // Slot and row differ on purpose: the id in slot 1 has its offsets in row 2, so they are found
    // only through the row number.
    index.add(1, 0x1111, 2, {0x100, 0x20, 0x30, 0x40, 0x50});
    index.add(3, 0x2222, 1, {0, 0, 0, 0, 0});
    auto shares = package_shares(index.bytes_, false, 0x1111);
    ASSERT_TRUE(shares);
    EXPECT_EQ(shares->info, 0x100U);
    EXPECT_EQ(shares->abbrev, 0x20U);
    EXPECT_EQ(shares->str_offsets, 0x40U);
    EXPECT_EQ(shares->rnglists, 0x50U);
    // A row whose offsets are all 0 is still a hit; only an unknown id gives nothing.
    ASSERT_TRUE(package_shares(index.bytes_, false, 0x2222));
    EXPECT_FALSE(package_shares(index.bytes_, false, 0x3333));
}

TEST(PackageShares, Version2HasNoRangeLists)
{
    // info, types, abbrev, line, loc, str_offsets, macinfo, macro: 8 is
    // DWARF 4's DW_SECT_MACRO, no range lists.
    UnitIndex index(false, {1, 3, 6, 8}, 1, 2);
    index.add(0, 0xabcdef, 1, {0x10, 0x20, 0x30, 0x40});
    auto shares = package_shares(index.bytes_, false, 0xabcdef);
    ASSERT_TRUE(shares);
    EXPECT_EQ(shares->info, 0x10U);
    EXPECT_EQ(shares->str_offsets, 0x30U);
    // The 0x40 in the column of kind 8 must not turn up here, though the same kind gives rnglists
    // in version 5.
    EXPECT_EQ(shares->rnglists, 0U);
}

TEST(PackageShares, DamagedIndexes)
{
    UnitIndex index(true, {1, 3}, 1, 2);
    index.add(0, 0x77, 1, {0x10, 0x20});
    // The sizes come last, so the id and its offsets are still whole and only the total length is
    // short.
    std::vector<std::uint8_t> cut(index.bytes_.begin(), index.bytes_.end() - 1);
    EXPECT_FALSE(package_shares(cut, false, 0x77));
    // A row past the units, a row 0 (an empty slot), no info column.
    UnitIndex bad_row(true, {1, 3}, 1, 2);
    bad_row.add(0, 0x77, 1, {0, 0});
    // Byte 32 is the low byte of slot 0's row number, after the header and two hashes. Row 2 is
    // out of range with one unit.
    bad_row.bytes_[16 + 2 * 8] = 2;
    EXPECT_FALSE(package_shares(bad_row.bytes_, false, 0x77));
    bad_row.bytes_[16 + 2 * 8] = 0;
    EXPECT_FALSE(package_shares(bad_row.bytes_, false, 0x77));
    UnitIndex no_info(true, {3, 6}, 1, 1);
    no_info.add(0, 0x77, 1, {0, 0});
    EXPECT_FALSE(package_shares(no_info.bytes_, false, 0x77));
    // Counts that the section cannot hold.
    UnitIndex huge(true, {1}, 1, 1);
    // Bytes 12 to 15 hold the slot count, which becomes 0x7f0000ff. At 12 bytes a slot that is
    // over 25 billion bytes, more than 32 bits can count.
    huge.bytes_[12] = 0xff;
    huge.bytes_[15] = 0x7f;
    EXPECT_FALSE(package_shares(huge.bytes_, false, 0));
    EXPECT_FALSE(package_shares({}, false, 0));
}

TEST(SplitCandidates, FromTheCompilationDirectoryThenBesideTheInput)
{
    // Beside the input only the file name is kept: the obj directory is dropped.
    EXPECT_EQ(split_candidates("/src/build", "obj/a.dwo", "/opt/bin/prog"),
              (std::vector<std::string>{"/src/build/obj/a.dwo", "/opt/bin/a.dwo"}));
    // The place beside the input would be the same path again, and it is listed once.
    EXPECT_EQ(split_candidates("/src", "/abs/a.dwo", "/abs/prog"),
              (std::vector<std::string>{"/abs/a.dwo"}));
    EXPECT_EQ(split_candidates("", "a.dwo", "prog"), (std::vector<std::string>{"a.dwo"}));
}

}  // namespace
