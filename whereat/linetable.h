// Reading of DWARF line tables, as far as whereat needs it to tell which
// tables libbfd misreads and which addresses those tables cover.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace whereat {

// Enough bytes of a table's start to learn the sizes of table and header.
inline constexpr std::size_t line_table_prefix = 4 + 8 + 2 + 2 + 8;

struct LineTableExtent {
    std::uint64_t table;   // the whole table, length field included
    std::uint64_t header;  // from the table's start to its line program
};

// From the first line_table_prefix (or more) bytes of a table.
std::optional<LineTableExtent> line_table_extent(std::span<const std::uint8_t> prefix,
                                                 bool big_endian);

// Whether `table` (a DWARF 5 line table from its start, at least through
// its header) has a file entry 1 that is not entry 0: libbfd names entry
// 0's file for the rows that use the line program's initial file register,
// entry 1. True also for a header that cannot be read, so that the caller
// lets libdw decide; false for earlier versions, which libbfd reads right.
bool entry_one_differs(std::span<const std::uint8_t> table, bool big_endian);

struct AddressRange {
    std::uint64_t low;
    std::uint64_t high;  // one past the last address
};

// The address ranges of the sequences of a whole line table; nothing when
// its program cannot be followed.
std::optional<std::vector<AddressRange>> sequence_ranges(std::span<const std::uint8_t> table,
                                                         bool big_endian);

}  // namespace whereat
