// Recognition of the DWARF 5 line tables that libbfd misreads: those whose
// file entry 1 is not file entry 0.
#include "linetable.h"

#include <dwarf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct File {
    std::string name;
    std::uint8_t directory;
};

class HeaderBuilder {
public:
    explicit HeaderBuilder(unsigned version = 5) : version_(version) {}

    // Builds a 32-bit little-endian line table header with inline names
    // (DW_FORM_string) and one-byte directory indices (DW_FORM_udata).
    std::vector<std::uint8_t> build(const std::vector<File> &files,
                                    const std::vector<std::uint8_t> &program = {}) const
    {
        std::vector<std::uint8_t> body;
        put(body, version_, 2);
        body.insert(body.end(), {8, 0});  // address size, segment selector size
        std::vector<std::uint8_t> rest;
        rest.insert(rest.end(), {1, 1, 1, 0xfb, 14, 13});               // up to opcode_base
        rest.insert(rest.end(), {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1});  // standard opcode lengths
        rest.insert(rest.end(), {1, DW_LNCT_path, DW_FORM_string, 1});
        put_string(rest, "/build");
        rest.insert(rest.end(),
                    {2, DW_LNCT_path, DW_FORM_string, DW_LNCT_directory_index, DW_FORM_udata});
        rest.push_back(static_cast<std::uint8_t>(files.size()));
        for (const File &file : files) {
            put_string(rest, file.name);
            rest.push_back(file.directory);
        }
        put(body, rest.size(), 4);  // header_length
        body.insert(body.end(), rest.begin(), rest.end());
        body.insert(body.end(), program.begin(), program.end());
        std::vector<std::uint8_t> table;
        put(table, body.size(), 4);  // unit_length
        table.insert(table.end(), body.begin(), body.end());
        return table;
    }

private:
    static void put(std::vector<std::uint8_t> &out, std::uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    static void put_string(std::vector<std::uint8_t> &out, const std::string &text)
    {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }

    unsigned version_;
};

bool differs(const std::vector<std::uint8_t> &table)
{
    return whereat::entry_one_differs(table, false);
}

TEST(LineHeader, SameFirstTwoEntriesIsReadRight)
{
    EXPECT_FALSE(differs(HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}, {"util.h", 0}})));
}

TEST(LineHeader, IncludedFileFirstIsMisread)
{
    EXPECT_TRUE(differs(HeaderBuilder().build({{"top.c", 0}, {"body.inc.c", 0}, {"top.c", 0}})));
}

TEST(LineHeader, SameNameInAnotherDirectoryIsMisread)
{
    EXPECT_TRUE(differs(HeaderBuilder().build({{"dir/top.c", 0}, {"top.c", 1}})));
}

TEST(LineHeader, SingleEntryIsReadRight)
{
    EXPECT_FALSE(differs(HeaderBuilder().build({{"top.c", 0}})));
}

TEST(LineHeader, EarlierVersionsAreReadRight)
{
    EXPECT_FALSE(differs(HeaderBuilder(4).build({{"top.c", 0}, {"body.inc.c", 0}})));
}

TEST(LineHeader, UnreadableHeadersCountAsMisread)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}});
    for (std::size_t cut = 0; cut < table.size(); ++cut) {
        std::vector<std::uint8_t> part(table.begin(),
                                       table.begin() + static_cast<std::ptrdiff_t>(cut));
        // Cut inside the second entry or earlier: the entries cannot be compared.
        EXPECT_TRUE(differs(part)) << "cut at " << cut;
    }
}

TEST(LineHeader, UnknownFormCountsAsMisread)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}});
    // The directory entry format's form (DW_FORM_string) becomes one that a
    // line table header never uses.
    for (std::size_t i = 0; i + 2 < table.size(); ++i) {
        if (table[i] == 1 && table[i + 1] == DW_LNCT_path && table[i + 2] == DW_FORM_string) {
            table[i + 2] = DW_FORM_ref4;
            break;
        }
    }
    EXPECT_TRUE(differs(table));
}

// A line program: two sequences, one at 0x1000 of 0x26 bytes and one at
// 0x2000 of 0x10, built from the opcodes that move the address.
std::vector<std::uint8_t> two_sequences()
{
    std::vector<std::uint8_t> program{0, 9, DW_LNE_set_address, 0, 0x10, 0, 0, 0, 0, 0, 0};
    program.insert(program.end(), {DW_LNS_copy});
    program.insert(program.end(), {13 + 14 * 2});           // special: address += 2
    program.insert(program.end(), {DW_LNS_advance_pc, 4});  // address += 4
    program.insert(program.end(), {DW_LNS_const_add_pc});   // address += (255 - 13) / 14 = 17
    program.insert(program.end(), {DW_LNS_fixed_advance_pc, 0x0d, 0});  // address += 13
    program.insert(program.end(), {DW_LNS_advance_line, 0x7f, DW_LNS_set_file, 2});  // no move
    program.insert(program.end(), {0, 1, DW_LNE_end_sequence});
    program.insert(program.end(), {0, 9, DW_LNE_set_address, 0, 0x20, 0, 0, 0, 0, 0, 0});
    program.insert(program.end(),
                   {DW_LNS_copy, DW_LNS_advance_pc, 0x10, 0, 1, DW_LNE_end_sequence});
    return program;
}

TEST(LineProgram, SequenceRanges)
{
    auto ranges =
        whereat::sequence_ranges(HeaderBuilder().build({{"a.c", 0}}, two_sequences()), false);
    ASSERT_TRUE(ranges.has_value());
    ASSERT_EQ(ranges->size(), 2U);
    EXPECT_EQ((*ranges)[0].low, 0x1000U);
    EXPECT_EQ((*ranges)[0].high, 0x1000U + 2 + 4 + 17 + 13);
    EXPECT_EQ((*ranges)[1].low, 0x2000U);
    EXPECT_EQ((*ranges)[1].high, 0x2010U);
}

TEST(LineProgram, CutProgramCannotBeFollowed)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"a.c", 0}}, two_sequences());
    // The table's own length still claims the missing bytes.
    table.resize(table.size() - 3);
    EXPECT_FALSE(whereat::sequence_ranges(table, false).has_value());
}

TEST(LineProgram, ExtentOfTable)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"a.c", 0}}, two_sequences());
    auto extent =
        whereat::line_table_extent(std::span(table).first(whereat::line_table_prefix), false);
    ASSERT_TRUE(extent.has_value());
    EXPECT_EQ(extent->table, table.size());
    EXPECT_EQ(extent->header, table.size() - two_sequences().size());
}

TEST(LineHeader, EntriesWithoutFieldsDoNotRunOn)
{
    // No directory entry format, and a directory count of 2^63.
    std::vector<std::uint8_t> table{0x40, 0,    0,    0,    5,    0,    8,    0,    0x30, 0,
                                    0,    0,    1,    1,    1,    0xfb, 14,   1,    0,    0x80,
                                    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    table.resize(0x44, 0);
    EXPECT_TRUE(differs(table));
}

}  // namespace
