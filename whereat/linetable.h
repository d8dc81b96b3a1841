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
    std::uint64_t address_size = 0;  // as the header says (DWARF 5), else 0
    std::span<const std::uint8_t> opcode_lengths;
    std::span<const std::uint8_t> program;
    bool big_endian = false;
};

// Nothing for a header that cannot be read, or that describes a program
// this reader does not follow (several operations per instruction).
std::optional<LineProgram> read_line_program(std::span<const std::uint8_t> table, bool big_endian);

struct LineSequence {
    std::uint64_t low;
    std::uint64_t high;   // one past the last address
    std::uint32_t first;  // its rows are those of [first, end) in LineRows
    std::uint32_t end;
    std::uint32_t table;  // the index of the table it comes from
};

// A row where the answer changes, with what an answer takes from it. A
// file index beyond 32 bits, which no table can name, is kept as
// UINT32_MAX, which names none either; a line keeps the register's low 32
// bits, which answers print.
struct LineRow {
    std::uint64_t address;
    std::uint32_t line;
    std::uint32_t file;
};

// The rows of sequences where the answer changes: one per address (of rows
// at the same address the last, which holds its bytes), and none that
// names the same file and line as the row before it.
using LineRows = std::vector<LineRow>;

// Follows the whole program once and appends its sequences, as of table
// `table`, and their rows. A sequence whose addresses go down (only a
// damaged one) cannot be searched and is left out; so are rows after the
// last end of a sequence. False when the program cannot be followed to its
// end (the sequences ended until then stand).
bool index_rows(const LineProgram &program, std::uint32_t table,
                std::vector<LineSequence> &sequences, LineRows &rows);

// What a program's sequences look like, followed to their end without
// keeping rows: for judging a table before another reader is given it.
struct LineProgramShape {
    bool followed = false;     // the program could be followed to its end
    bool wraps = false;        // a sequence's addresses go down, or wrap
    std::uint64_t widest = 0;  // the longest sequence, in bytes of code
};
LineProgramShape line_program_shape(const LineProgram &program);

// The row of a sequence at the greatest address not above `address`;
// none when the address lies below the sequence's first row.
const LineRow *row_holding(const LineRows &rows, const LineSequence &sequence,
                           std::uint64_t address);

// For every address, the sequence and row that hold it, worked out once
// for all of them, so that a lookup goes straight from a bucket of the
// address space to the row, where a search of the sequences and then of a
// sequence's rows went through several arrays, mostly out of the cache.
//
// Sequences may overlap (code that the linker discarded keeps its rows,
// moved to address 0). The sequence that holds an address is the
// latest-starting one that still holds it among the 16 that start last at
// or below it (ties in the order given); the address space is cut into
// stretches held by one sequence, or by none, each.
class AddressMap {
public:
    static constexpr std::size_t look_back = 16;

    struct Hit {
        const LineRow *row;
        std::uint32_t table;
    };

    AddressMap() = default;
    AddressMap(std::vector<LineSequence> sequences, LineRows rows);

    // Nothing when no sequence holds the address.
    std::optional<Hit> find(std::uint64_t address) const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Stretch {
        std::uint64_t start;  // up to the next stretch's start
        std::uint32_t row;    // the row holding the start
        std::uint32_t end;    // one past the holding sequence's rows
        std::uint32_t table;  // none: no sequence holds the stretch
    };
    // What a lookup in the bucket needs when no stretch starts in it before
    // the address: the bucket's stretch and its row at the bucket's start.
    struct Bucket {
        std::uint32_t row;
        std::uint32_t end;
        std::uint32_t table;
        // From the bucket's start to the next stretch's, at most UINT32_MAX
        // (where a lookup beyond it only takes the longer way).
        std::uint32_t next;
    };

    void cut_stretches(std::vector<LineSequence> sequences);
    void fill_buckets();
    std::uint32_t holding_row(std::uint32_t from, std::uint32_t end, std::uint64_t address) const;

    LineRows rows_;
    std::vector<Stretch> stretches_;  // by start, the last one held by none
    // For each span of 2^bucket_shift_ addresses from the first start.
    unsigned bucket_shift_ = 0;
    std::vector<Bucket> buckets_;
};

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
