// The reader of DWARF line tables: file names and how they are joined to
// their directories, sequences, and the row that holds an address.
#include "linetable.h"

#include <dwarf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct File {
    std::string name;
    std::uint8_t directory;
};

class HeaderBuilder {
public:
    explicit HeaderBuilder(unsigned version = 5, std::vector<std::string> directories = {"/build"},
                           std::uint8_t directory_form = DW_FORM_string)
        : version_(version), directories_(std::move(directories)), directory_form_(directory_form)
    {
    }

    // With DW_FORM_strp directories: the string section they point into.
    std::vector<std::uint8_t> strings() const
    {
        std::vector<std::uint8_t> section;
        for (const std::string &directory : directories_) {
            put_string(section, directory);
        }
        return section;
    }

    // Builds a 32-bit little-endian line table with inline names
    // (DW_FORM_string) and one-byte directory indices (DW_FORM_udata in
    // DWARF 5). Before DWARF 5 the first directory is left out: the
    // compilation directory stands for it.
    std::vector<std::uint8_t> build(const std::vector<File> &files,
                                    const std::vector<std::uint8_t> &program = {}) const
    {
        std::vector<std::uint8_t> body;
        put(body, version_, 2);
        if (version_ >= 5) {
            body.insert(body.end(), {8, 0});  // address size, segment selector size
        }
        std::vector<std::uint8_t> rest;
        rest.push_back(1);  // minimum instruction length
        if (version_ >= 4) {
            rest.push_back(1);  // maximum operations per instruction
        }
        rest.insert(rest.end(), {1, 0xfb, 14, 13});                     // up to opcode_base
        rest.insert(rest.end(), {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1});  // standard opcode lengths
        if (version_ >= 5) {
            rest.insert(rest.end(), {1, DW_LNCT_path, directory_form_});
            rest.push_back(static_cast<std::uint8_t>(directories_.size()));
            std::size_t offset = 0;
            for (const std::string &directory : directories_) {
                if (directory_form_ == DW_FORM_strp) {
                    put(rest, offset, 4);
                    offset += directory.size() + 1;
                } else {
                    put_string(rest, directory);
                }
            }
            rest.insert(rest.end(),
                        {2, DW_LNCT_path, DW_FORM_string, DW_LNCT_directory_index, DW_FORM_udata});
            rest.push_back(static_cast<std::uint8_t>(files.size()));
            for (const File &file : files) {
                put_string(rest, file.name);
                rest.push_back(file.directory);
            }
        } else {
            for (std::size_t i = 1; i < directories_.size(); ++i) {
                put_string(rest, directories_[i]);
            }
            rest.push_back(0);
            for (const File &file : files) {
                put_string(rest, file.name);
                rest.insert(rest.end(), {file.directory, 0, 0});
            }
            rest.push_back(0);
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
    std::vector<std::string> directories_;
    std::uint8_t directory_form_;
};

std::optional<whereat::LineNames> names_of(const std::vector<std::uint8_t> &table)
{
    return whereat::read_line_names(table, false, {});
}

// The joined name of a file entry, "(none)" when there is none, and a
// leading "+" when the compilation directory is still wanted.
std::string name_of(const std::vector<std::uint8_t> &table, std::uint64_t index)
{
    auto names = names_of(table);
    if (!names) {
        return "(unreadable)";
    }
    auto name = whereat::line_file_name(*names, index);
    if (!name) {
        return "(none)";
    }
    return (name->wants_comp_dir ? "+" : "") + name->name;
}

TEST(LineNames, FileEntriesOfDwarf5CountFromZero)
{
    // Entry 0 is the unit; entry 1, the initial file register, is the file
    // that it includes before any code of its own.
    auto table = HeaderBuilder().build({{"top.c", 0}, {"body.inc.c", 0}, {"top.c", 0}});
    EXPECT_EQ(name_of(table, 0), "/build/top.c");
    EXPECT_EQ(name_of(table, 1), "/build/body.inc.c");
    EXPECT_EQ(name_of(table, 2), "/build/top.c");
    EXPECT_EQ(name_of(table, 3), "(none)");
}

TEST(LineNames, DirectoryZeroIsJoinedOnce)
{
    // gcc in a relative compilation directory: entry 0 is that directory,
    // entry 1 "." relative to it.
    HeaderBuilder relative(5, {"./sub", ".", "../include", "/usr/include"});
    auto table = relative.build({{"top.c", 1},
                                 {"body.inc.c", 1},
                                 {"top.c", 0},
                                 {"x.h", 2},
                                 {"stdio.h", 3},
                                 {"/abs/y.h", 1}});
    EXPECT_EQ(name_of(table, 0), "./sub/top.c");
    EXPECT_EQ(name_of(table, 1), "./sub/body.inc.c");
    EXPECT_EQ(name_of(table, 2), "./sub/top.c");
    EXPECT_EQ(name_of(table, 3), "./sub/../include/x.h");
    EXPECT_EQ(name_of(table, 4), "/usr/include/stdio.h");
    EXPECT_EQ(name_of(table, 5), "/abs/y.h");
}

TEST(LineNames, SameNameInAnotherDirectory)
{
    auto table = HeaderBuilder(5, {"/build", "lib"}).build({{"dir/top.c", 0}, {"top.c", 1}});
    EXPECT_EQ(name_of(table, 0), "/build/dir/top.c");
    EXPECT_EQ(name_of(table, 1), "/build/lib/top.c");
}

TEST(LineNames, EarlierVersionsCountFromOneAndWantTheCompilationDirectory)
{
    auto table = HeaderBuilder(4, {"", "inc", "/usr/include"})
                     .build({{"top.c", 0}, {"body.inc.c", 1}, {"stdio.h", 2}, {"/abs/z.c", 1}});
    EXPECT_EQ(name_of(table, 0), "(none)");
    EXPECT_EQ(name_of(table, 1), "+top.c");
    EXPECT_EQ(name_of(table, 2), "+inc/body.inc.c");
    EXPECT_EQ(name_of(table, 3), "/usr/include/stdio.h");
    EXPECT_EQ(name_of(table, 4), "/abs/z.c");
    EXPECT_EQ(name_of(table, 5), "(none)");
}

TEST(LineNames, DirectoryBeyondTheTableNamesNothing)
{
    auto table = HeaderBuilder().build({{"top.c", 7}});
    EXPECT_EQ(name_of(table, 0), "(none)");
}

TEST(LineNames, UnreadableHeadersNameNothing)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}});
    for (std::size_t cut = 0; cut < table.size(); ++cut) {
        std::vector<std::uint8_t> part(table.begin(),
                                       table.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(names_of(part).has_value()) << "cut at " << cut;
    }
    EXPECT_TRUE(names_of(table).has_value());
}

TEST(LineNames, UnknownFormNamesNothing)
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
    EXPECT_FALSE(names_of(table).has_value());
}

TEST(LineNames, EntriesWithoutFieldsDoNotRunOn)
{
    // No directory entry format, and a directory count of 2^63.
    std::vector<std::uint8_t> table{0x40, 0,    0,    0,    5,    0,    8,    0,    0x30, 0,
                                    0,    0,    1,    1,    1,    0xfb, 14,   1,    0,    0x80,
                                    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    table.resize(0x44, 0);
    EXPECT_FALSE(names_of(table).has_value());
}

TEST(LineNames, StrFormAsksForTheStringSection)
{
    HeaderBuilder builder(5, {"/one", "/two"}, DW_FORM_strp);
    std::vector<std::uint8_t> table = builder.build({{"a.c", 1}});
    auto without = names_of(table);
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->wants_str);
    EXPECT_FALSE(whereat::line_file_name(*without, 0).has_value());
    std::vector<std::uint8_t> str = builder.strings();
    auto with = whereat::read_line_names(table, false, {{}, str});
    ASSERT_TRUE(with.has_value());
    EXPECT_FALSE(with->wants_str);
    EXPECT_EQ(whereat::line_file_name(*with, 0)->name, "/two/a.c");
}

struct JoinCase {
    const char *directory;
    const char *name;
    const char *joined;
};

TEST(JoinPath, Rule)
{
    for (const JoinCase &c : std::vector<JoinCase>{{"/a", "b.c", "/a/b.c"},
                                                   {"/a/", "b.c", "/a/b.c"},
                                                   {"/a", "/b/c.h", "/b/c.h"},
                                                   {"./sub", "./body.c", "./sub/body.c"},
                                                   {".", "x.c", "x.c"},
                                                   {"", "x.c", "x.c"},
                                                   {"a", ".", "a"},
                                                   {"./csu", "../csu/x.c", "./csu/../csu/x.c"},
                                                   {"", "./x.c", "x.c"}}) {
        EXPECT_EQ(whereat::join_path(c.directory, c.name), c.joined)
            << c.directory << " + " << c.name;
    }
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

struct Indexed {
    bool followed;
    std::vector<whereat::LineSequence> sequences;
    whereat::LineRows rows;
};

Indexed index_of(const std::vector<std::uint8_t> &table)
{
    auto program = whereat::read_line_program(table, false);
    EXPECT_TRUE(program.has_value());
    Indexed indexed{false, {}, {}};
    if (program) {
        indexed.followed = whereat::index_rows(*program, 7, indexed.sequences, indexed.rows);
    }
    return indexed;
}

TEST(LineProgram, Sequences)
{
    Indexed indexed = index_of(HeaderBuilder().build({{"a.c", 0}}, two_sequences()));
    ASSERT_TRUE(indexed.followed);
    ASSERT_EQ(indexed.sequences.size(), 2U);
    EXPECT_EQ(indexed.sequences[0].low, 0x1000U);
    EXPECT_EQ(indexed.sequences[0].high, 0x1000U + 2 + 4 + 17 + 13);
    EXPECT_EQ(indexed.sequences[1].low, 0x2000U);
    EXPECT_EQ(indexed.sequences[1].high, 0x2010U);
    // Each sequence's rows start at its first row; the sequences are marked
    // with the table they were read from.
    EXPECT_EQ(indexed.rows[indexed.sequences[0].first].address, 0x1000U);
    EXPECT_EQ(indexed.rows[indexed.sequences[1].first].address, 0x2000U);
    for (const whereat::LineSequence &sequence : indexed.sequences) {
        EXPECT_EQ(sequence.table, 7U);
    }
}

TEST(LineProgram, CutProgramKeepsTheSequencesItEnded)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"a.c", 0}}, two_sequences());
    // The second sequence breaks off inside its last opcode.
    table.resize(table.size() - 2);
    table[0] = static_cast<std::uint8_t>(table[0] - 2);
    Indexed indexed = index_of(table);
    EXPECT_FALSE(indexed.followed);
    ASSERT_EQ(indexed.sequences.size(), 1U);
    EXPECT_EQ(indexed.sequences[0].low, 0x1000U);
}

TEST(LineProgram, TableLongerThanItsDataIsNotFollowed)
{
    std::vector<std::uint8_t> table = HeaderBuilder().build({{"a.c", 0}}, two_sequences());
    // The table's own length still claims the missing bytes.
    table.resize(table.size() - 3);
    EXPECT_FALSE(whereat::read_line_program(table, false).has_value());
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

// One sequence at 0x100: rows (address, line) (0x100, 1), (0x100, 5),
// (0x104, 6), (0x104, 7), (0x108, 9) in file 2, then (0x110, 12), ending
// at 0x118.
std::vector<std::uint8_t> rows_at_same_addresses()
{
    std::vector<std::uint8_t> program{0, 9, DW_LNE_set_address, 0, 1, 0, 0, 0, 0, 0, 0};
    auto special = [](int address, int line) {
        // line_base -5, line_range 14, opcode_base 13
        return static_cast<std::uint8_t>(13 + (line + 5) + 14 * address);
    };
    program.insert(program.end(), {DW_LNS_copy});
    program.insert(program.end(), {special(0, 4), special(4, 1), special(0, 1)});
    program.insert(program.end(), {DW_LNS_set_file, 2, special(4, 2), special(8, 3)});
    program.insert(program.end(), {DW_LNS_advance_pc, 8, 0, 1, DW_LNE_end_sequence});
    return program;
}

struct RowCase {
    std::uint64_t address;
    std::uint64_t line;
    std::uint64_t file;
};

TEST(LineProgram, RowHoldingAnAddress)
{
    auto table =
        HeaderBuilder().build({{"a.c", 0}, {"a.c", 0}, {"b.h", 0}}, rows_at_same_addresses());
    std::vector<RowCase> cases{{0x100, 5, 1}, {0x103, 5, 1}, {0x104, 7, 1},  {0x107, 7, 1},
                               {0x108, 9, 2}, {0x10f, 9, 2}, {0x110, 12, 2}, {0x117, 12, 2}};
    Indexed indexed = index_of(table);
    ASSERT_TRUE(indexed.followed);
    ASSERT_EQ(indexed.sequences.size(), 1U);
    const whereat::LineSequence &sequence = indexed.sequences[0];
    EXPECT_EQ(sequence.high, 0x118U);
    for (const RowCase &c : cases) {
        const whereat::LineRow *row = whereat::row_holding(indexed.rows, sequence, c.address);
        ASSERT_NE(row, nullptr) << std::hex << c.address;
        EXPECT_EQ(row->line, c.line) << std::hex << c.address;
        EXPECT_EQ(row->file, c.file) << std::hex << c.address;
    }
    EXPECT_EQ(whereat::row_holding(indexed.rows, sequence, 0xff), nullptr);
    // Of the six rows, those at 0x100 and 0x104 are kept once each, as
    // their last says.
    EXPECT_EQ(sequence.end - sequence.first, 4U);
}

TEST(LineProgram, RowsNamingTheSameLineAreKeptOnce)
{
    // Rows (0x100, 1), (0x104, 1), (0x108, 1) in file 1, (0x10c, 1) in file
    // 2, (0x110, 1) in file 2, ending at 0x118: only where the answer
    // changes, at 0x100 and 0x10c.
    std::vector<std::uint8_t> program{0, 9, DW_LNE_set_address, 0, 1, 0, 0, 0, 0, 0, 0};
    auto special = [](int address) { return static_cast<std::uint8_t>(13 + 5 + 14 * address); };
    program.insert(program.end(),
                   {DW_LNS_copy, special(4), special(4), DW_LNS_set_file, 2, special(4), special(4),
                    DW_LNS_advance_pc, 8, 0, 1, DW_LNE_end_sequence});
    Indexed indexed =
        index_of(HeaderBuilder().build({{"a.c", 0}, {"a.c", 0}, {"b.h", 0}}, program));
    ASSERT_EQ(indexed.sequences.size(), 1U);
    ASSERT_EQ(indexed.rows.size(), 2U);
    EXPECT_EQ(indexed.rows[0].address, 0x100U);
    EXPECT_EQ(indexed.rows[1].address, 0x10cU);
    for (std::uint64_t address : {0x100U, 0x10bU}) {
        EXPECT_EQ(whereat::row_holding(indexed.rows, indexed.sequences[0], address)->file, 1U);
    }
    for (std::uint64_t address : {0x10cU, 0x117U}) {
        EXPECT_EQ(whereat::row_holding(indexed.rows, indexed.sequences[0], address)->file, 2U);
    }
}

TEST(LineProgram, SequenceGoingDownIsLeftOut)
{
    std::vector<std::uint8_t> program{0, 9, DW_LNE_set_address, 0, 1, 0, 0, 0, 0, 0, 0};
    program.insert(program.end(),
                   {DW_LNS_copy, 0, 9, DW_LNE_set_address, 0x80, 0, 0, 0, 0, 0, 0, 0, DW_LNS_copy,
                    DW_LNS_advance_pc, 0x90, 1, 0, 1, DW_LNE_end_sequence});
    Indexed indexed = index_of(HeaderBuilder().build({{"a.c", 0}}, program));
    EXPECT_TRUE(indexed.followed);
    EXPECT_TRUE(indexed.sequences.empty());
    EXPECT_TRUE(indexed.rows.empty());
}

// A layout of sequences for the map of addresses: each with its range and
// the addresses of its rows (the first at its low); its index in the list
// stands for its table, and each row's line is its own address.
struct Layout {
    const char *title;
    std::vector<std::vector<std::uint64_t>> sequences;  // low, high, then rows
};

struct Built {
    std::vector<whereat::LineSequence> sequences;
    whereat::LineRows rows;
};

Built build_layout(const Layout &layout)
{
    Built built;
    for (std::size_t i = 0; i < layout.sequences.size(); ++i) {
        const std::vector<std::uint64_t> &s = layout.sequences[i];
        auto first = static_cast<std::uint32_t>(built.rows.size());
        for (std::size_t r = 0; r < s.size(); ++r) {
            if (r != 1) {
                built.rows.push_back({s[r], static_cast<std::uint32_t>(s[r]), 0});
            }
        }
        built.sequences.push_back({s[0], s[1], first, static_cast<std::uint32_t>(built.rows.size()),
                                   static_cast<std::uint32_t>(i)});
    }
    return built;
}

struct Expected {
    std::uint32_t table;
    std::uint32_t line;
};

// The rule, address by address: among the 16 sequences that start last at
// or below the address (ties in list order), the latest-starting that still
// holds it; in it the last row at or below the address.
std::optional<Expected> by_rule(const Built &built, std::uint64_t address)
{
    std::vector<std::size_t> order(built.sequences.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return built.sequences[a].low < built.sequences[b].low;
    });
    std::size_t started = 0;
    while (started < order.size() && built.sequences[order[started]].low <= address) {
        ++started;
    }
    for (std::size_t i = started; i > 0 && started - i < 16; --i) {
        const whereat::LineSequence &sequence = built.sequences[order[i - 1]];
        if (address < sequence.high) {
            std::optional<Expected> found;
            for (std::uint32_t r = sequence.first; r < sequence.end; ++r) {
                if (built.rows[r].address <= address) {
                    found = Expected{sequence.table, built.rows[r].line};
                }
            }
            return found;
        }
    }
    return std::nullopt;
}

class AddressMapLayouts : public testing::TestWithParam<Layout> {};

void PrintTo(const Layout &layout, std::ostream *os) { *os << layout.title; }

TEST_P(AddressMapLayouts, EveryAddressAsTheRuleSays)
{
    Built built = build_layout(GetParam());
    whereat::AddressMap map(built.sequences, built.rows);
    std::vector<std::uint64_t> probes;
    for (std::uint64_t address = 0; address < 0x140; ++address) {
        probes.push_back(address);
    }
    for (std::uint64_t address : {UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX}) {
        probes.push_back(address);
    }
    for (std::uint64_t address : probes) {
        std::optional<Expected> expected = by_rule(built, address);
        std::optional<whereat::AddressMap::Hit> found = map.find(address);
        ASSERT_EQ(found.has_value(), expected.has_value())
            << GetParam().title << " at " << std::hex << address;
        if (expected) {
            EXPECT_EQ(found->table, expected->table)
                << GetParam().title << " at " << std::hex << address;
            EXPECT_EQ(found->row->line, expected->line)
                << GetParam().title << " at " << std::hex << address;
        }
    }
}

// Discarded code: a long sequence from 0, then `after` short ones from 0.
// Only the 16 that start last are looked at: with 15 short ones after it
// the long one still holds the addresses beyond them, with 16 it does not.
std::vector<std::vector<std::uint64_t>> long_then_short_at_zero(std::uint64_t after)
{
    std::vector<std::vector<std::uint64_t>> sequences{{0, 0x40, 0x20}};
    for (std::uint64_t i = 0; i < after; ++i) {
        sequences.push_back({0, 2 + i});
    }
    sequences.push_back({0x100, 0x110, 0x108});
    return sequences;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressMapLayouts,
    testing::Values(
        Layout{"apart, out of order, with gaps",
               {{0x40, 0x60, 0x48, 0x50}, {0x10, 0x20, 0x18}, {0x20, 0x30}, {0x90, 0x98}}},
        Layout{"one inside another",
               {{0x10, 0x80, 0x20, 0x40, 0x60}, {0x30, 0x50, 0x38}, {0x44, 0x48}}},
        Layout{"same start, the later in order wins", {{0x10, 0x30, 0x20}, {0x10, 0x20, 0x18}}},
        Layout{"overlapping runs", {{0x10, 0x30, 0x18}, {0x20, 0x40, 0x28}, {0x38, 0x50}}},
        Layout{"many rows",
               {{0x10, 0x130, 0x11, 0x12, 0x13, 0x20, 0x21, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85,
                 0x86, 0x87, 0x88, 0x100, 0x12f}}},
        Layout{"16 from zero", long_then_short_at_zero(15)},
        Layout{"17 from zero", long_then_short_at_zero(16)},
        Layout{"up to the last address", {{0x10, 0x20}, {UINT64_MAX - 1, UINT64_MAX}}}));

TEST(AddressMap, Empty)
{
    whereat::AddressMap map({}, {});
    EXPECT_FALSE(map.find(0).has_value());
    EXPECT_FALSE(map.find(UINT64_MAX).has_value());
}

}  // namespace
