// DWARF line tables: headers, file entries, the line program.
#include "linetable.h"

#include "dwarfreader.h"

#include <dwarf.h>

#include <algorithm>

namespace whereat {

namespace {

struct Header {
    LineTableExtent extent;
    std::size_t offset_size;
    LineProgram program;
};

std::optional<Header> read_lengths(DwarfReader &reader)
{
    Header header{};
    auto length = reader.fixed(4);
    if (!length) {
        return std::nullopt;
    }
    std::uint64_t length_size = 4;
    header.offset_size = 4;
    if (*length == 0xffffffff) {
        header.offset_size = 8;
        length_size = 12;
        length = reader.fixed(8);
    } else if (*length >= 0xfffffff0) {
        return std::nullopt;
    }
    auto version = length ? reader.fixed(2) : std::nullopt;
    if (!version || *length > UINT64_MAX - length_size) {
        return std::nullopt;
    }
    header.program.version = *version;
    // Address and segment selector sizes: the program's set_address says
    // its own size.
    if (header.program.version >= 5) {
        auto address_size = reader.fixed(1);
        if (!address_size || !reader.skip(1)) {
            return std::nullopt;
        }
        header.program.address_size = *address_size;
    }
    auto header_length = reader.fixed(header.offset_size);
    if (!header_length || *header_length > UINT64_MAX - reader.position()) {
        return std::nullopt;
    }
    header.extent = {length_size + *length, reader.position() + *header_length};
    return header;
}

bool read_fields(DwarfReader &reader, LineProgram &program)
{
    auto min_length = reader.fixed(1);
    auto max_operations = program.version >= 4 ? reader.fixed(1) : std::optional<std::uint64_t>(1);
    auto default_is_stmt = reader.fixed(1);
    auto line_base = reader.fixed(1);
    auto line_range = reader.fixed(1);
    auto opcode_base = reader.fixed(1);
    // Programs of VLIW machines, with several operations per instruction,
    // are not followed.
    if (!min_length || !max_operations || *max_operations != 1 || !default_is_stmt || !line_base ||
        !line_range || *line_range == 0 || !opcode_base) {
        return false;
    }
    std::size_t lengths_at = reader.position();
    if (!reader.skip(*opcode_base > 0 ? *opcode_base - 1 : 0)) {
        return false;
    }
    program.min_instruction_length = *min_length;
    // A signed byte.
    program.line_base = *line_base >= 0x80 ? static_cast<std::int64_t>(*line_base) - 0x100
                                           : static_cast<std::int64_t>(*line_base);
    program.line_range = *line_range;
    program.opcode_base = *opcode_base;
    program.opcode_lengths = reader.bytes(lengths_at, reader.position());
    return true;
}

// The header up to the directory table; nothing when its sizes
// contradict each other or the data.
std::optional<Header> read_header(DwarfReader &reader, std::span<const std::uint8_t> table)
{
    auto header = read_lengths(reader);
    if (!header || !read_fields(reader, header->program) || header->extent.table > table.size() ||
        header->extent.header > header->extent.table || reader.position() > header->extent.header) {
        return std::nullopt;
    }
    header->program.program =
        table.subspan(static_cast<std::size_t>(header->extent.header),
                      static_cast<std::size_t>(header->extent.table - header->extent.header));
    header->program.big_endian = reader.big_endian();
    return header;
}

struct EntryFormat {
    std::uint64_t content;
    std::uint64_t form;
};

constexpr std::size_t fixed_size(std::uint64_t form)
{
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_strx1:
        return 1;
    case DW_FORM_data2:
    case DW_FORM_strx2:
        return 2;
    case DW_FORM_strx3:
        return 3;
    case DW_FORM_data4:
    case DW_FORM_strx4:
        return 4;
    case DW_FORM_data8:
        return 8;
    case DW_FORM_data16:
        return 16;
    default:
        return 0;
    }
}

// One field of a DWARF 5 entry: its number, or where its string is.
struct Field {
    std::uint64_t number = 0;
    LinePath path;
};

std::optional<Field> read_field(DwarfReader &reader, std::uint64_t form, std::size_t offset_size,
                                const LineStrings &strings, bool &wants_str)
{
    Field field;
    if (std::size_t size = fixed_size(form); size > 0) {
        // data16 (an MD5 sum) is only skipped; strx forms need the unit's
        // string offsets, which a line table does not know.
        if (size <= 8) {
            auto value = reader.fixed(size);
            if (!value) {
                return std::nullopt;
            }
            field.number = *value;
        } else if (!reader.skip(size)) {
            return std::nullopt;
        }
        return field;
    }
    switch (form) {
    case DW_FORM_string:
        if (auto text = reader.string()) {
            field.path = {LinePath::Place::inline_string, *text, 0};
            return field;
        }
        return std::nullopt;
    case DW_FORM_line_strp:
    case DW_FORM_strp: {
        auto offset = reader.fixed(offset_size);
        if (!offset) {
            return std::nullopt;
        }
        if (form == DW_FORM_strp && strings.str.empty()) {
            wants_str = true;
        }
        auto place = form == DW_FORM_line_strp ? LinePath::Place::line_str : LinePath::Place::str;
        field.path = {place, {}, *offset};
        return field;
    }
    case DW_FORM_udata:
    case DW_FORM_strx: {
        auto value = reader.uleb();
        if (!value) {
            return std::nullopt;
        }
        field.number = *value;
        return field;
    }
    case DW_FORM_block: {
        auto length = reader.uleb();
        if (!length || !reader.skip(*length)) {
            return std::nullopt;
        }
        return field;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::vector<EntryFormat>> read_formats(DwarfReader &reader)
{
    auto count = reader.fixed(1);
    if (!count) {
        return std::nullopt;
    }
    std::vector<EntryFormat> formats;
    formats.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto content = reader.uleb();
        auto form = reader.uleb();
        if (!content || !form) {
            return std::nullopt;
        }
        formats.push_back({*content, *form});
    }
    return formats;
}

// The counted entries of a DWARF 5 directory or file table.
std::optional<std::vector<LineFile>> read_entries(DwarfReader &reader, std::size_t offset_size,
                                                  const LineStrings &strings, bool &wants_str)
{
    auto formats = read_formats(reader);
    auto count = formats ? reader.uleb() : std::nullopt;
    // Every form takes at least a byte, so only entries without any field
    // could make the count run beyond the data.
    if (!count || (formats->empty() && *count > 0) || *count > reader.size()) {
        return std::nullopt;
    }
    std::vector<LineFile> entries;
    entries.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        LineFile entry;
        for (const EntryFormat &format : *formats) {
            auto field = read_field(reader, format.form, offset_size, strings, wants_str);
            if (!field) {
                return std::nullopt;
            }
            if (format.content == DW_LNCT_path) {
                entry.name = field->path;
            } else if (format.content == DW_LNCT_directory_index) {
                entry.directory = field->number;
            }
        }
        entries.push_back(entry);
    }
    return entries;
}

bool read_v5_names(DwarfReader &reader, const Header &header, const LineStrings &strings,
                   LineNames &names)
{
    auto directories = read_entries(reader, header.offset_size, strings, names.wants_str);
    if (!directories) {
        return false;
    }
    names.directories.reserve(directories->size());
    for (const LineFile &directory : *directories) {
        names.directories.push_back(directory.name);
    }
    auto files = read_entries(reader, header.offset_size, strings, names.wants_str);
    if (!files) {
        return false;
    }
    names.files = std::move(*files);
    return true;
}

bool read_old_names(DwarfReader &reader, LineNames &names)
{
    names.directories.push_back({LinePath::Place::inline_string, {}, 0});
    while (true) {
        auto directory = reader.string();
        if (!directory) {
            return false;
        }
        if (directory->empty()) {
            break;
        }
        names.directories.push_back({LinePath::Place::inline_string, *directory, 0});
    }
    names.files.emplace_back();
    while (true) {
        auto name = reader.string();
        if (!name) {
            return false;
        }
        if (name->empty()) {
            return true;
        }
        auto directory = reader.uleb();
        if (!directory || !reader.uleb() || !reader.uleb()) {  // modification time, length
            return false;
        }
        names.files.push_back({{LinePath::Place::inline_string, *name, 0}, *directory});
    }
}

// The program's operands, read in place rather than through DwarfReader:
// every row of every table passes through these. The long forms stay out
// of the program's loop.
[[gnu::noinline]] Decoded read_long_uleb(const std::uint8_t *at, const std::uint8_t *end)
{
    return decode_uleb(at, end);
}

inline Decoded read_uleb(const std::uint8_t *at, const std::uint8_t *end)
{
    if (at != end && *at < 0x80) {
        return {at + 1, *at};
    }
    return read_long_uleb(at, end);
}

inline const std::uint8_t *skip_uleb(const std::uint8_t *at, const std::uint8_t *end)
{
    while (at != end) {
        if ((*at++ & 0x80) == 0) {
            return at;
        }
    }
    return nullptr;
}

[[gnu::noinline]] Decoded read_sleb(const std::uint8_t *at, const std::uint8_t *end)
{
    return decode_sleb(at, end);
}

// An extended opcode, from its length on: where the program goes on (null
// when it cannot be read), whether it ended a sequence, and the address
// register after it (`address` before it).
struct Extended {
    const std::uint8_t *next;
    bool ends_sequence;
    std::uint64_t address;
};

[[gnu::noinline]] Extended extended_opcode(const std::uint8_t *at, const std::uint8_t *end,
                                           bool big_endian, std::uint64_t address)
{
    Decoded length = read_uleb(at, end);
    if (length.next == nullptr || length.value == 0 || length.next == end ||
        length.value > static_cast<std::uint64_t>(end - length.next)) {
        return {nullptr, false, address};
    }
    at = length.next;
    std::uint8_t code = at[0];
    if (code == DW_LNE_set_address && length.value - 1 <= 8) {
        address = decode_fixed(at + 1, static_cast<std::size_t>(length.value - 1), big_endian);
    }
    // The files that DW_LNE_define_file adds are not named: their rows keep
    // libbfd's answer.
    return {at + length.value, code == DW_LNE_end_sequence, address};
}

// The fields of a program's header that its rows use.
struct ProgramHeader {
    const LineProgram &program;
    std::uint64_t opcode_base() const { return program.opcode_base; }
    std::uint64_t line_range() const { return program.line_range; }
    std::uint64_t line_base() const { return static_cast<std::uint64_t>(program.line_base); }
    std::uint64_t min_length() const { return program.min_instruction_length; }
};

// The same fields as gcc and clang write them.
struct UsualHeader {
    static constexpr std::uint64_t opcode_base() { return 13; }
    static constexpr std::uint64_t line_range() { return 14; }
    static constexpr std::uint64_t line_base() { return static_cast<std::uint64_t>(-5); }
    static constexpr std::uint64_t min_length() { return 1; }

    static bool fits(const LineProgram &program)
    {
        return program.opcode_base == opcode_base() && program.line_range == line_range() &&
               static_cast<std::uint64_t>(program.line_base) == line_base() &&
               program.min_instruction_length == min_length();
    }
};

// Follows a program from its start, passing each row (its address, line
// and file) to `row` and each end of a sequence to `end_sequence`. False
// where it cannot be followed.
//
// `Header` gives the header's fields that every row uses: the program's
// own, or the constants that gcc and clang write, which the compiler then
// folds into the loop.
template <typename Header, typename Row, typename EndSequence>
bool follow_program(const LineProgram &program, const Header header, Row &&row,
                    EndSequence &&end_sequence)
{
    const std::uint64_t opcode_base = header.opcode_base();
    const std::uint64_t line_range = header.line_range();
    const std::uint64_t line_base = header.line_base();
    const std::uint64_t min_length = header.min_length();
    const std::uint8_t *const lengths = program.opcode_lengths.data();
    const std::uint8_t *at = program.program.data();
    const std::uint8_t *const end = at + program.program.size();
    std::uint64_t address = 0;
    // An index beyond 32 bits names no file entry; neither does UINT32_MAX.
    std::uint32_t file = 1;
    std::uint64_t line = 1;
    while (at != end) {
        std::uint8_t opcode = *at++;
        if (opcode >= opcode_base) {
            std::uint64_t adjusted = opcode - opcode_base;
            std::uint64_t operations = adjusted / line_range;
            address += operations * min_length;
            line += line_base + (adjusted - operations * line_range);
        } else if (opcode != DW_LNS_copy) {
            // Every opcode but the two that add a row: one place adds rows.
            Decoded operand{};
            switch (opcode) {
            case 0: {
                Extended extended = extended_opcode(at, end, program.big_endian, address);
                if (extended.next == nullptr) {
                    return false;
                }
                at = extended.next;
                address = extended.address;
                if (extended.ends_sequence) {
                    end_sequence(address);
                    address = 0;
                    file = 1;
                    line = 1;
                }
                break;
            }
            case DW_LNS_advance_pc:
                operand = read_uleb(at, end);
                if (operand.next == nullptr) {
                    return false;
                }
                at = operand.next;
                address += operand.value * min_length;
                break;
            case DW_LNS_advance_line:
                operand = read_sleb(at, end);
                if (operand.next == nullptr) {
                    return false;
                }
                at = operand.next;
                line += operand.value;
                break;
            case DW_LNS_set_file:
                operand = read_uleb(at, end);
                if (operand.next == nullptr) {
                    return false;
                }
                at = operand.next;
                file =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(operand.value, UINT32_MAX));
                break;
            case DW_LNS_const_add_pc:
                address += (255 - opcode_base) / line_range * min_length;
                break;
            case DW_LNS_fixed_advance_pc:
                if (end - at < 2) {
                    return false;
                }
                address += decode_fixed(at, 2, program.big_endian);
                at += 2;
                break;
            default:
                // Column, statement and block flags and the like: nothing
                // that names a file or line.
                for (std::uint8_t i = 0; i < lengths[opcode - 1]; ++i) {
                    at = skip_uleb(at, end);
                    if (at == nullptr) {
                        return false;
                    }
                }
            }
            continue;
        }
        row(address, static_cast<std::uint32_t>(line), file);
    }
    return true;
}

template <typename Row, typename EndSequence>
bool follow(const LineProgram &program, Row &&row, EndSequence &&end_sequence)
{
    if (UsualHeader::fits(program)) {
        return follow_program(program, UsualHeader{}, row, end_sequence);
    }
    return follow_program(program, ProgramHeader{program}, row, end_sequence);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::optional<LineTableExtent> line_table_extent(std::span<const std::uint8_t> prefix,
                                                 bool big_endian)
{
    DwarfReader reader(prefix, big_endian);
    auto header = read_lengths(reader);
    if (!header) {
        return std::nullopt;
    }
    return header->extent;
}

std::optional<LineProgram> read_line_program(std::span<const std::uint8_t> table, bool big_endian)
{
    DwarfReader reader(table, big_endian);
    auto header = read_header(reader, table);
    if (!header) {
        return std::nullopt;
    }
    return header->program;
}

bool index_rows(const LineProgram &program, std::uint32_t table,
                std::vector<LineSequence> &sequences, LineRows &rows)
{
    // Sequences index their rows in 32 bits, and every row takes at least
    // a byte of the program.
    if (program.program.size() >= UINT32_MAX - rows.size()) {
        return false;
    }
    // The sequence being read, kept in locals rather than an object's
    // fields: the stores of rows cannot alias them.
    bool open = false;
    bool ordered = true;
    std::uint64_t low = 0;
    std::uint64_t last = 0;
    std::size_t first = 0;
    // Rows are kept where the answer changes: of rows at the same address
    // the last, and of rows in a row that name the same file and line the
    // first. `kept` is the address of the last row kept; said_line and
    // said_file are what the latest row says.
    std::uint64_t kept = 0;
    std::uint32_t said_line = 0;
    std::uint32_t said_file = 0;
    auto row = [&](std::uint64_t address, std::uint32_t line, std::uint32_t file)
        __attribute__((always_inline))
    {
        if (!open) {
            open = true;
            ordered = true;
            low = address;
            last = address;
            first = rows.size();
        } else if (address == last) {
            if (kept == address) {
                // Of rows at the same address the last holds its bytes.
                rows.back().line = line;
                rows.back().file = file;
                said_line = line;
                said_file = file;
                return;
            }
            // The row it replaces was left out as the same as the one
            // before it: this one is kept unless it says the same.
            if (said_line == line && said_file == file) {
                return;
            }
        } else {
            ordered = ordered && address > last;
            last = address;
            if (said_line == line && said_file == file) {
                return;
            }
        }
        kept = address;
        said_line = line;
        said_file = file;
        rows.push_back({address, line, file});
    };
    auto end_sequence = [&](std::uint64_t address) {
        if (open && ordered && low < address && address >= last) {
            sequences.push_back({low, address, static_cast<std::uint32_t>(first),
                                 static_cast<std::uint32_t>(rows.size()), table});
        } else if (open) {
            rows.resize(first);
        }
        open = false;
    };
    bool followed = follow(program, row, end_sequence);
    if (open) {
        rows.resize(first);
    }
    return followed;
}

LineProgramShape line_program_shape(const LineProgram &program)
{
    LineProgramShape shape;
    bool open = false;
    std::uint64_t low = 0;
    std::uint64_t last = 0;
    auto row = [&](std::uint64_t address, std::uint32_t, std::uint32_t) {
        if (!open) {
            open = true;
            low = address;
        } else if (address < last) {
            shape.wraps = true;
        }
        last = address;
    };
    auto end_sequence = [&](std::uint64_t address) {
        if (!open) {
            low = address;
        } else if (address < last) {
            shape.wraps = true;
        }
        if (address >= low) {
            shape.widest = std::max(shape.widest, address - low);
        } else {
            shape.wraps = true;
        }
        open = false;
    };
    shape.followed = follow(program, row, end_sequence);
    return shape;
}

const LineRow *row_holding(const LineRows &rows, const LineSequence &sequence,
                           std::uint64_t address)
{
    auto first = rows.begin() + sequence.first;
    auto next =
        std::upper_bound(first, rows.begin() + sequence.end, address,
                         [](std::uint64_t a, const LineRow &row) { return a < row.address; });
    if (next == first) {
        return nullptr;
    }
    return &*(next - 1);
}

AddressMap::AddressMap(std::vector<LineSequence> sequences, LineRows rows) : rows_(std::move(rows))
{
    if (sequences.empty()) {
        return;
    }
    cut_stretches(std::move(sequences));
    fill_buckets();
}

void AddressMap::cut_stretches(std::vector<LineSequence> sequences)
{
    std::stable_sort(sequences.begin(), sequences.end(),
                     [](const LineSequence &a, const LineSequence &b) { return a.low < b.low; });
    const std::size_t count = sequences.size();
    // From `point` on, the sequence that holds an address stays the same
    // until the next sequence starts or the holding one ends.
    std::uint64_t point = sequences.front().low;
    std::size_t started = 0;  // the sequences that start at or below point
    while (true) {
        while (started < count && sequences[started].low <= point) {
            ++started;
        }
        const LineSequence *holding = nullptr;
        for (std::size_t i = started; i-- > 0 && started - i <= look_back;) {
            if (point < sequences[i].high) {
                holding = &sequences[i];
                break;
            }
        }
        bool more = started < count;
        std::uint64_t next_low = more ? sequences[started].low : 0;
        if (holding == nullptr) {
            stretches_.push_back({point, none, none, none});
            if (!more) {
                return;
            }
            point = next_low;
            continue;
        }
        // The sequence's first row is at its low, at or below point.
        stretches_.push_back({point, holding_row(holding->first, holding->end, point), holding->end,
                              holding->table});
        point = more ? std::min(holding->high, next_low) : holding->high;
    }
}

// The last row of [from, end) at or below `address`, which rows_[from]
// is: searched forward in steps that double, as it mostly lies near.
std::uint32_t AddressMap::holding_row(std::uint32_t from, std::uint32_t end,
                                      std::uint64_t address) const
{
    std::size_t low = from;
    std::size_t step = 1;
    while (low + step < end && rows_[low + step].address <= address) {
        low += step;
        step *= 2;
    }
    auto first = rows_.begin() + static_cast<std::ptrdiff_t>(low + 1);
    auto last = rows_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(low + step, end));
    auto next = std::upper_bound(
        first, last, address, [](std::uint64_t a, const LineRow &row) { return a < row.address; });
    return static_cast<std::uint32_t>(next - rows_.begin() - 1);
}

// About one bucket for four rows.
void AddressMap::fill_buckets()
{
    std::uint64_t base = stretches_.front().start;
    std::uint64_t span = stretches_.back().start - base;
    std::uint64_t wanted = (rows_.size() + stretches_.size()) / 4 + 1;
    bucket_shift_ = 0;
    while (bucket_shift_ < 63 && (span >> bucket_shift_) > wanted) {
        ++bucket_shift_;
    }
    std::size_t count = static_cast<std::size_t>(span >> bucket_shift_) + 2;
    buckets_.resize(count);
    // A bucket that would start beyond the last address holds nothing: the
    // last stretch, held by none.
    const std::uint64_t last_bucket = (UINT64_MAX - base) >> bucket_shift_;
    const std::size_t last_stretch = stretches_.size() - 1;
    std::size_t at = 0;
    std::uint32_t row = stretches_.front().row;
    for (std::size_t bucket = 0; bucket < count; ++bucket) {
        if (bucket > last_bucket) {
            buckets_[bucket] = {none, none, none, 0};
            continue;
        }
        std::uint64_t start = base + (static_cast<std::uint64_t>(bucket) << bucket_shift_);
        while (at < last_stretch && stretches_[at + 1].start <= start) {
            row = stretches_[++at].row;
        }
        const Stretch &stretch = stretches_[at];
        if (stretch.table != none) {
            // Bucket by bucket the holding row only moves on.
            while (row + 1 < stretch.end && rows_[row + 1].address <= start) {
                ++row;
            }
        }
        std::uint64_t next = at < last_stretch ? stretches_[at + 1].start - start : UINT32_MAX;
        buckets_[bucket] = {row, stretch.end, stretch.table,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX))};
    }
}

std::optional<AddressMap::Hit> AddressMap::find(std::uint64_t address) const
{
    if (stretches_.empty() || address < stretches_.front().start) {
        return std::nullopt;
    }
    std::uint64_t offset = address - stretches_.front().start;
    std::uint64_t index = std::min<std::uint64_t>(offset >> bucket_shift_, buckets_.size() - 1);
    const Bucket &bucket = buckets_[index];
    std::uint32_t row = bucket.row;
    std::uint32_t end = bucket.end;
    std::uint32_t table = bucket.table;
    // Beyond the next stretch's start (or where the bucket cannot tell) the
    // last stretch that starts at or below the address decides. (The last
    // stretch, held by none, ends at no address.)
    if (offset - (index << bucket_shift_) >= bucket.next) {
        auto next = std::upper_bound(
            stretches_.begin(), stretches_.end(), address,
            [](std::uint64_t a, const Stretch &stretch) { return a < stretch.start; });
        row = (next - 1)->row;
        end = (next - 1)->end;
        table = (next - 1)->table;
    }
    if (table == none) {
        return std::nullopt;
    }
    return Hit{&rows_[holding_row(row, end, address)], table};
}

std::optional<LineNames> read_line_names(std::span<const std::uint8_t> table, bool big_endian,
                                         const LineStrings &strings)
{
    DwarfReader reader(table, big_endian);
    auto header = read_header(reader, table);
    if (!header) {
        return std::nullopt;
    }
    LineNames names;
    names.version = header->program.version;
    names.strings = strings;
    bool read = names.version >= 5 ? read_v5_names(reader, *header, strings, names)
                                   : read_old_names(reader, names);
    if (!read) {
        return std::nullopt;
    }
    return names;
}

std::string join_path(std::string_view directory, std::string_view name)
{
    while (name.starts_with("./")) {
        name.remove_prefix(2);
    }
    if (is_absolute(name) || directory.empty() || directory == ".") {
        return std::string(name.empty() || name == "." ? directory : name);
    }
    if (name.empty() || name == ".") {
        return std::string(directory);
    }
    std::string joined(directory);
    if (joined.back() != '/') {
        joined += '/';
    }
    joined += name;
    return joined;
}

namespace {

std::optional<std::string_view> text_of(const LinePath &path, const LineStrings &strings)
{
    switch (path.place) {
    case LinePath::Place::inline_string:
        return path.text;
    case LinePath::Place::line_str:
        return string_at(strings.line_str, path.offset);
    case LinePath::Place::str:
        return string_at(strings.str, path.offset);
    case LinePath::Place::unknown:
        break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FileName> line_file_name(const LineNames &names, std::uint64_t index)
{
    bool old_numbering = names.version < 5;
    if (index >= names.files.size() || (old_numbering && index == 0)) {
        return std::nullopt;
    }
    const LineFile &file = names.files[index];
    auto path = text_of(file.name, names.strings);
    if (!path) {
        return std::nullopt;
    }
    if (is_absolute(*path)) {
        return FileName{std::string(*path), false};
    }
    auto directory = file.directory < names.directories.size()
                         ? text_of(names.directories[file.directory], names.strings)
                         : std::nullopt;
    if (!directory) {
        return std::nullopt;
    }
    std::string name = join_path(*directory, *path);
    if (is_absolute(name)) {
        return FileName{std::move(name), false};
    }
    if (old_numbering) {
        return FileName{std::move(name), true};
    }
    // Directory entry 0 is the compilation directory itself.
    if (file.directory != 0) {
        if (auto base = text_of(names.directories[0], names.strings)) {
            name = join_path(*base, name);
        }
    }
    return FileName{std::move(name), false};
}

}  // namespace whereat
