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
    if (header.program.version >= 5 && !reader.skip(2)) {
        return std::nullopt;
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

// Follows a line program from a given state. The sink's row() and
// end_sequence() return false to stop the walk; the state then holds the
// registers after that row and where the program goes on.
template <typename Sink>
class ProgramWalk {
public:
    ProgramWalk(const LineProgram &program, const LineState &from, Sink &sink)
        : program_(program), reader_(program.program, program.big_endian), state_(from), sink_(sink)
    {
        reader_.seek(from.position);
    }

    // False when the program cannot be followed; true at its end or when
    // the sink stopped it.
    bool run()
    {
        while (true) {
            auto opcode = reader_.byte();
            if (!opcode) {
                return reader_.at_end();
            }
            if (*opcode >= program_.opcode_base) {
                special(*opcode - program_.opcode_base);
                if (!row()) {
                    return true;
                }
                continue;
            }
            Step step = standard(*opcode);
            if (step == Step::failed) {
                return false;
            }
            if (step == Step::stopped) {
                return true;
            }
        }
    }

    const LineState &state() const { return state_; }

private:
    enum class Step { next, stopped, failed };

    void advance(std::uint64_t operations)
    {
        state_.address += operations * program_.min_instruction_length;
    }

    // Most programs take the line range that gcc and clang write: a
    // constant divisor spares a division per row.
    void special(std::uint64_t adjusted)
    {
        constexpr std::uint64_t usual_range = 14;
        std::uint64_t range = program_.line_range;
        std::uint64_t operations = range == usual_range ? adjusted / usual_range : adjusted / range;
        std::uint64_t line = adjusted - operations * range;
        advance(operations);
        state_.line += static_cast<std::uint64_t>(program_.line_base) + line;
    }

    bool row()
    {
        state_.position = reader_.position();
        return sink_.row(state_);
    }

    Step standard(std::uint8_t opcode)
    {
        switch (opcode) {
        case 0:
            return extended();
        case DW_LNS_copy:
            return row() ? Step::next : Step::stopped;
        case DW_LNS_advance_pc:
            if (auto operations = reader_.uleb()) {
                advance(*operations);
                return Step::next;
            }
            return Step::failed;
        case DW_LNS_advance_line:
            if (auto delta = reader_.sleb()) {
                state_.line += static_cast<std::uint64_t>(*delta);
                return Step::next;
            }
            return Step::failed;
        case DW_LNS_set_file:
            if (auto file = reader_.uleb()) {
                state_.file = *file;
                return Step::next;
            }
            return Step::failed;
        case DW_LNS_const_add_pc:
            advance((255 - program_.opcode_base) / program_.line_range);
            return Step::next;
        case DW_LNS_fixed_advance_pc:
            if (auto delta = reader_.fixed(2)) {
                state_.address += *delta;
                return Step::next;
            }
            return Step::failed;
        default:
            return skip_operands(opcode);
        }
    }

    // Column, statement and block flags and the like: nothing that names
    // a file or line.
    Step skip_operands(std::uint8_t opcode)
    {
        for (std::uint8_t i = 0; i < program_.opcode_lengths[opcode - 1]; ++i) {
            if (!reader_.uleb()) {
                return Step::failed;
            }
        }
        return Step::next;
    }

    Step extended()
    {
        auto length = reader_.uleb();
        auto start = reader_.position();
        auto code = length && *length > 0 ? reader_.byte() : std::nullopt;
        if (!code) {
            return Step::failed;
        }
        if (*code == DW_LNE_set_address && *length - 1 <= 8) {
            auto address = reader_.fixed(static_cast<std::size_t>(*length - 1));
            if (!address) {
                return Step::failed;
            }
            state_.address = *address;
        }
        // The files that DW_LNE_define_file adds are not named: their rows
        // keep libbfd's answer.
        if (!reader_.seek(start) || !reader_.skip(*length)) {
            return Step::failed;
        }
        if (*code != DW_LNE_end_sequence) {
            return Step::next;
        }
        state_.position = reader_.position();
        if (!sink_.end_sequence(state_.address)) {
            return Step::stopped;
        }
        state_ = LineState{0, 1, 1, reader_.position()};
        return Step::next;
    }

    const LineProgram &program_;
    DwarfReader reader_;
    LineState state_;
    Sink &sink_;
};

// Notes sequences and their checkpoints.
class Indexer {
public:
    Indexer(std::uint32_t spacing, std::vector<LineSequence> &sequences,
            std::vector<LineCheckpoint> &checkpoints)
        : spacing_(spacing), sequences_(sequences), checkpoints_(checkpoints)
    {
    }

    bool row(const LineState &state)
    {
        if (!in_sequence_) {
            in_sequence_ = true;
            ordered_ = true;
            low_ = state.address;
            first_ = checkpoints_.size();
            since_ = spacing_;
        } else if (state.address < last_) {
            ordered_ = false;
        }
        last_ = state.address;
        if (++since_ >= spacing_) {
            since_ = 0;
            checkpoints_.push_back({state.address, state.file,
                                    static_cast<std::uint32_t>(state.line),
                                    static_cast<std::uint32_t>(state.position)});
        }
        return true;
    }

    bool end_sequence(std::uint64_t address)
    {
        if (in_sequence_ && ordered_ && low_ < address && address >= last_) {
            sequences_.push_back({low_, address, static_cast<std::uint32_t>(first_),
                                  static_cast<std::uint32_t>(checkpoints_.size())});
        } else if (in_sequence_) {
            checkpoints_.resize(first_);
        }
        in_sequence_ = false;
        return true;
    }

    void finish()
    {
        if (in_sequence_) {
            checkpoints_.resize(first_);
        }
    }

private:
    std::uint32_t spacing_;
    std::vector<LineSequence> &sequences_;
    std::vector<LineCheckpoint> &checkpoints_;
    bool in_sequence_ = false;
    bool ordered_ = true;
    std::uint64_t low_ = 0;
    std::uint64_t last_ = 0;
    std::size_t first_ = 0;
    std::uint32_t since_ = 0;
};

// Keeps the last row at or below an address.
struct Holding {
    std::uint64_t address;
    LineState holding;
    bool row(const LineState &state)
    {
        if (state.address > address) {
            return false;
        }
        holding = state;
        return true;
    }
    bool end_sequence(std::uint64_t) { return false; }
};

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

bool index_sequences(const LineProgram &program, std::uint32_t spacing,
                     std::vector<LineSequence> &sequences, std::vector<LineCheckpoint> &checkpoints)
{
    // Positions are kept in 32 bits.
    if (program.program.size() > UINT32_MAX) {
        return false;
    }
    Indexer indexer(std::max<std::uint32_t>(spacing, 1), sequences, checkpoints);
    bool followed = ProgramWalk(program, LineState{}, indexer).run();
    indexer.finish();
    return followed;
}

std::optional<LineState> row_holding(const LineProgram &program, const LineCheckpoint &from,
                                     std::uint64_t address)
{
    LineState start{from.address, from.file, from.line, from.position};
    Holding holding{address, start};
    if (!ProgramWalk(program, start, holding).run()) {
        return std::nullopt;
    }
    return holding.holding;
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
