// DWARF line tables (versions 2 to 5): headers, file names, and the line
// program, followed from its start or from a row part-way through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What following a table's program needs of its header.
struct LineProgram {
    std::uint64_t version = 0;
    std::uint64_t min_instruction_length = 1;
    std::int64_t line_base = 0;
    std::uint64_t line_range = 1;
    std::uint64_t opcode_base = 1;
    std::span<const std::uint8_t> opcode_lengths;
    std::span<const std::uint8_t> program;
    bool big_endian = false;
};

// Nothing for a header that cannot be read, or that describes a program
// this reader does not follow (several operations per instruction).
std::optional<LineProgram> read_line_program(std::span<const std::uint8_t> table, bool big_endian);

// The registers after a row, and where the program goes on from there.
struct LineState {
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;
    std::size_t position = 0;  // in LineProgram::program
};

// Where following a sequence can start again: the state after one of its
// rows.
struct LineCheckpoint {
    std::uint64_t address;
    std::uint64_t file;
    std::uint32_t line;
    std::uint32_t position;
};

struct LineSequence {
    std::uint64_t low;
    std::uint64_t high;   // one past the last address
    std::uint32_t first;  // its checkpoints are checkpoints[first, end)
    std::uint32_t end;
};

// Follows the whole program once and appends its sequences and, for each,
// a checkpoint at its first row and after every `spacing` rows. A
// sequence whose addresses go down (only a damaged one) cannot be searched
// and is left out; so are rows after the last end of a sequence. False
// when the program cannot be followed to its end (the sequences ended
// until then stand).
bool index_sequences(const LineProgram &program, std::uint32_t spacing,
                     std::vector<LineSequence> &sequences,
                     std::vector<LineCheckpoint> &checkpoints);

// From a checkpoint of a sequence, the last row at the greatest address
// not above `address` (later rows at the same address hold its bytes;
// earlier ones none). Nothing when the program cannot be followed.
std::optional<LineState> row_holding(const LineProgram &program, const LineCheckpoint &from,
                                     std::uint64_t address);

// The string sections that DW_FORM_line_strp and DW_FORM_strp point into.
struct LineStrings {
    std::span<const std::uint8_t> line_str;
    std::span<const std::uint8_t> str;
};

// A path of a directory or file entry, looked up only when it is named.
struct LinePath {
    enum class Place : std::uint8_t { inline_string, line_str, str, unknown };
    Place place = Place::unknown;
    std::string_view text;     // inline_string
    std::uint64_t offset = 0;  // line_str, str
};

struct LineFile {
    LinePath name;
    std::uint64_t directory = 0;
};

// A table's directories and files. Strings point into the table and the
// string sections, which must outlive it.
struct LineNames {
    std::uint64_t version = 0;
    // Before DWARF 5, entry 0 stands for the compilation directory, and file
    // entry 0 is unused: the program counts files from 1.
    std::vector<LinePath> directories;
    std::vector<LineFile> files;
    LineStrings strings;
    // A name points into .debug_str, which was not given: read again with it.
    bool wants_str = false;
};

// Files that the program defines itself (DW_LNE_define_file, before DWARF
// 5) are not among them.
std::optional<LineNames> read_line_names(std::span<const std::uint8_t> table, bool big_endian,
                                         const LineStrings &strings);

// How a relative name is joined to the directory before it: "." adds
// nothing, and a leading "./" of the name is dropped; an absolute name
// stands alone.
std::string join_path(std::string_view directory, std::string_view name);

struct FileName {
    std::string name;
    // Still relative, and the table itself does not name the compilation
    // directory (before DWARF 5): the unit's DW_AT_comp_dir comes first.
    bool wants_comp_dir = false;
};

// The name of file entry `index`: its path, joined to its directory entry,
// joined to the compilation directory (DWARF 5: directory entry 0; a file
// of entry 0 is joined to it once). Nothing for an entry that the table
// lacks or cannot name.
std::optional<FileName> line_file_name(const LineNames &names, std::uint64_t index);

}  // namespace whereat
