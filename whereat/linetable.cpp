// Reading of DWARF line tables: headers, file entries 0 and 1, sequences.
#include "linetable.h"

#include <dwarf.h>

#include <cstring>

namespace whereat {

namespace {

// Bounded reading of DWARF data; every read past the end fails.
class Reader {
public:
    Reader(std::span<const std::uint8_t> data, bool big_endian)
        : data_(data), big_endian_(big_endian)
    {
    }

    bool skip(std::uint64_t count)
    {
        if (count > data_.size() - at_) {
            return false;
        }
        at_ += count;
        return true;
    }

    std::optional<std::uint64_t> fixed(std::size_t size)
    {
        if (size > data_.size() - at_) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            std::size_t byte = big_endian_ ? i : size - 1 - i;
            value = (value << 8) | data_[at_ + byte];
        }
        at_ += size;
        return value;
    }

    // Unsigned LEB128; also skips a signed one.
    std::optional<std::uint64_t> uleb()
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0; at_ < data_.size(); shift += 7) {
            std::uint8_t byte = data_[at_++];
            if (shift < 64) {
                value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            }
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        return std::nullopt;
    }

    bool skip_string()
    {
        const void *end = std::memchr(data_.data() + at_, 0, data_.size() - at_);
        if (end == nullptr) {
            return false;
        }
        at_ = static_cast<std::size_t>(static_cast<const std::uint8_t *>(end) - data_.data()) + 1;
        return true;
    }

    bool at_end() const { return at_ == data_.size(); }
    std::size_t position() const { return at_; }
    std::span<const std::uint8_t> bytes(std::size_t from, std::size_t to) const
    {
        return data_.subspan(from, to - from);
    }

private:
    std::span<const std::uint8_t> data_;
    bool big_endian_;
    std::size_t at_ = 0;
};

struct Header {
    LineTableExtent extent;
    std::size_t offset_size;
    std::uint64_t version;
    std::uint64_t address_size;  // DWARF 5 only; 0 before
    std::uint64_t min_instruction_length;
    std::uint64_t max_operations;
    std::uint64_t line_range;
    std::uint64_t opcode_base;
    std::span<const std::uint8_t> opcode_lengths;
};

std::optional<Header> read_header(Reader &reader)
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
    header.version = *version;
    if (header.version >= 5) {
        auto address_size = reader.fixed(1);
        if (!address_size || !reader.skip(1)) {  // segment selector size
            return std::nullopt;
        }
        header.address_size = *address_size;
    }
    auto header_length = reader.fixed(header.offset_size);
    if (!header_length || *header_length > UINT64_MAX - reader.position()) {
        return std::nullopt;
    }
    header.extent = {length_size + *length, reader.position() + *header_length};
    return header;
}

bool read_fields(Reader &reader, Header &header)
{
    auto min_length = reader.fixed(1);
    auto max_operations = header.version >= 4 ? reader.fixed(1) : std::optional<std::uint64_t>(1);
    // default is_stmt and line base are of no use here
    if (!min_length || !max_operations || !reader.skip(2)) {
        return false;
    }
    auto line_range = reader.fixed(1);
    auto opcode_base = line_range ? reader.fixed(1) : std::nullopt;
    if (!opcode_base) {
        return false;
    }
    std::size_t lengths_at = reader.position();
    if (!reader.skip(*opcode_base > 0 ? *opcode_base - 1 : 0)) {
        return false;
    }
    header.min_instruction_length = *min_length;
    header.max_operations = *max_operations;
    header.line_range = *line_range;
    header.opcode_base = *opcode_base;
    header.opcode_lengths = reader.bytes(lengths_at, reader.position());
    return true;
}

struct EntryFormat {
    std::uint64_t content;
    std::uint64_t form;
};

constexpr std::size_t fixed_size(std::uint64_t form)
{
    switch (form) {
    case DW_FORM_data1:
        return 1;
    case DW_FORM_data2:
        return 2;
    case DW_FORM_data4:
        return 4;
    case DW_FORM_data8:
        return 8;
    case DW_FORM_data16:
        return 16;
    default:
        return 0;
    }
}

// The raw bytes that a form takes in a header entry, or nothing for a form
// that a line table header does not use.
std::optional<std::span<const std::uint8_t>> read_form(Reader &reader, std::uint64_t form,
                                                       std::size_t offset_size)
{
    std::size_t from = reader.position();
    bool ok = false;
    if (std::size_t size = fixed_size(form); size > 0) {
        if (!reader.skip(size)) {
            return std::nullopt;
        }
        return reader.bytes(from, reader.position());
    }
    switch (form) {
    case DW_FORM_string:
        ok = reader.skip_string();
        break;
    case DW_FORM_line_strp:
    case DW_FORM_strp:
    case DW_FORM_sec_offset:
        ok = reader.skip(offset_size);
        break;
    case DW_FORM_udata:
        ok = reader.uleb().has_value();
        break;
    case DW_FORM_block:
        if (auto length = reader.uleb()) {
            ok = reader.skip(*length);
        }
        break;
    default:
        break;
    }
    if (!ok) {
        return std::nullopt;
    }
    return reader.bytes(from, reader.position());
}

std::optional<std::vector<EntryFormat>> read_formats(Reader &reader)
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

// The path and directory of one entry, as raw form bytes: equal bytes mean
// the same file (different bytes may too; that only costs a lookup).
using EntryKey = std::vector<std::uint8_t>;

std::optional<EntryKey> read_entry(Reader &reader, const std::vector<EntryFormat> &formats,
                                   std::size_t offset_size)
{
    EntryKey key;
    for (const EntryFormat &format : formats) {
        auto bytes = read_form(reader, format.form, offset_size);
        if (!bytes) {
            return std::nullopt;
        }
        if (format.content == DW_LNCT_path || format.content == DW_LNCT_directory_index) {
            key.push_back(static_cast<std::uint8_t>(format.content));
            key.push_back(static_cast<std::uint8_t>(format.form));
            key.insert(key.end(), bytes->begin(), bytes->end());
        }
    }
    return key;
}

// Reads the counted entries of one table, returning the keys of the first
// `wanted` of them.
std::optional<std::vector<EntryKey>> read_entries(Reader &reader, std::size_t offset_size,
                                                  std::size_t wanted)
{
    auto formats = read_formats(reader);
    auto count = formats ? reader.uleb() : std::nullopt;
    // Every form takes at least a byte, so only entries without any field
    // could make the count run beyond the data.
    if (!count || (formats->empty() && *count > 0)) {
        return std::nullopt;
    }
    std::vector<EntryKey> keys;
    for (std::uint64_t i = 0; i < *count && keys.size() < wanted; ++i) {
        auto key = read_entry(reader, *formats, offset_size);
        if (!key) {
            return std::nullopt;
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

std::optional<bool> entries_differ(Reader &reader)
{
    auto header = read_header(reader);
    if (!header) {
        return std::nullopt;
    }
    if (header->version < 5) {
        return false;
    }
    if (!read_fields(reader, *header)) {
        return std::nullopt;
    }
    constexpr std::size_t all = SIZE_MAX;
    if (!read_entries(reader, header->offset_size, all)) {  // directories
        return std::nullopt;
    }
    auto files = read_entries(reader, header->offset_size, 2);
    if (!files) {
        return std::nullopt;
    }
    if (files->size() < 2) {
        return false;
    }
    return (*files)[0] != (*files)[1];
}

// Follows a line program far enough to know the addresses of its rows.
class ProgramWalk {
public:
    ProgramWalk(const Header &header, Reader &reader) : header_(header), reader_(reader) {}

    std::optional<std::vector<AddressRange>> run()
    {
        while (!reader_.at_end()) {
            auto opcode = reader_.fixed(1);
            if (!opcode || !step(*opcode)) {
                return std::nullopt;
            }
        }
        return std::move(ranges_);
    }

private:
    void row()
    {
        if (!in_sequence_ || address_ < low_) {
            low_ = address_;
        }
        in_sequence_ = true;
    }

    void advance(std::uint64_t operations)
    {
        address_ += operations * header_.min_instruction_length;
    }

    bool step(std::uint64_t opcode)
    {
        if (opcode >= header_.opcode_base) {
            advance((opcode - header_.opcode_base) / header_.line_range);
            row();
            return true;
        }
        switch (opcode) {
        case 0:
            return extended();
        case DW_LNS_copy:
            row();
            return true;
        case DW_LNS_advance_pc:
            if (auto operations = reader_.uleb()) {
                advance(*operations);
                return true;
            }
            return false;
        case DW_LNS_const_add_pc:
            advance((255 - header_.opcode_base) / header_.line_range);
            return true;
        case DW_LNS_fixed_advance_pc:
            if (auto delta = reader_.fixed(2)) {
                address_ += *delta;
                return true;
            }
            return false;
        default:
            return skip_operands(opcode);
        }
    }

    bool skip_operands(std::uint64_t opcode)
    {
        for (std::uint8_t i = 0; i < header_.opcode_lengths[opcode - 1]; ++i) {
            if (!reader_.uleb()) {
                return false;
            }
        }
        return true;
    }

    bool extended()
    {
        auto length = reader_.uleb();
        auto start = reader_.position();
        auto code = length && *length > 0 ? reader_.fixed(1) : std::nullopt;
        if (!code) {
            return false;
        }
        if (*code == DW_LNE_end_sequence) {
            if (in_sequence_ && low_ < address_) {
                ranges_.push_back({low_, address_});
            }
            address_ = 0;
            in_sequence_ = false;
        } else if (*code == DW_LNE_set_address && *length - 1 <= 8) {
            auto address = reader_.fixed(static_cast<std::size_t>(*length - 1));
            if (!address) {
                return false;
            }
            address_ = *address;
        }
        return reader_.skip(*length - (reader_.position() - start));
    }

    const Header &header_;
    Reader &reader_;
    std::uint64_t address_ = 0;
    std::uint64_t low_ = 0;
    bool in_sequence_ = false;
    std::vector<AddressRange> ranges_;
};

}  // namespace

std::optional<LineTableExtent> line_table_extent(std::span<const std::uint8_t> prefix,
                                                 bool big_endian)
{
    Reader reader(prefix, big_endian);
    auto header = read_header(reader);
    if (!header) {
        return std::nullopt;
    }
    return header->extent;
}

bool entry_one_differs(std::span<const std::uint8_t> table, bool big_endian)
{
    Reader reader(table, big_endian);
    return entries_differ(reader).value_or(true);
}

std::optional<std::vector<AddressRange>> sequence_ranges(std::span<const std::uint8_t> table,
                                                         bool big_endian)
{
    Reader reader(table, big_endian);
    auto header = read_header(reader);
    // Programs of VLIW machines, with several operations per instruction,
    // are not followed.
    if (!header || !read_fields(reader, *header) || header->line_range == 0 ||
        header->max_operations != 1 || header->extent.table > table.size() ||
        header->extent.header > header->extent.table) {
        return std::nullopt;
    }
    Reader program(
        table.subspan(header->extent.header, header->extent.table - header->extent.header),
        big_endian);
    return ProgramWalk(*header, program).run();
}

}  // namespace whereat
