// The source file and line that the line table holds at an address.
#include "sourcelines.h"

#include <algorithm>
#include <limits>

namespace whereat {

// Answers which source file and line hold an address, with the function and the inlined calls
// there on request. The constructor indexes the line tables up front, while file names and
// .debug_info are read only when an answer needs them. at() goes from the address to a row through
// map_, and file_name turns the row's table and file index into a cached string. A table's index
// is shared by tables_, joined_ and the indexed rows, so the two arrays must stay parallel.
bool SourceLines::reads(bfd *file)
{
    return bfd_get_flavour(file) == bfd_target_elf_flavour &&
           (bfd_get_file_flags(file) & (EXEC_P | DYNAMIC)) != 0;
}

std::unique_ptr<SourceLines> SourceLines::open(bfd *file, bool inlines)
{
    if (!reads(file)) {
        return nullptr;
    }
    std::unique_ptr<DebugFile> debug = DebugFile::open(file);
    if (!debug) {
        return nullptr;
    }
    return std::unique_ptr<SourceLines>(new SourceLines(std::move(debug), inlines));
}

SourceLines::SourceLines(std::unique_ptr<DebugFile> debug, bool inlines)
    : debug_(std::move(debug)), inlines_(inlines)
{
    // Set before index_tables, which cuts this span into tables.
    line_section_ = debug_->section(".debug_line");
    index_tables();
}

SourceLines::~SourceLines() = default;

// One walk over every line program reads all rows into the map of
// addresses.
void SourceLines::index_tables()
{
    // Table indexes are kept in 32 bits and AddressMap takes UINT32_MAX for "none", so the walk
    // stops before an index could reach it.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    bool big_endian = debug_->big_endian();
    std::uint64_t size = line_section_.size();
    // The rows are guessed (in the libraries measured a kept row takes some
    // 9 to 12 bytes of the section), and so are the tables: growing the
    // arrays as they fill would copy them over and over.
    tables_.reserve(static_cast<std::size_t>(size / 512));
    std::vector<LineSequence> sequences;
    // For example, a section of 7168 bytes reserves 14 tables, 28 sequences and 1024 rows.
    sequences.reserve(static_cast<std::size_t>(size / 256));
    LineRows rows;
    rows.reserve(static_cast<std::size_t>(size / 7));
    std::uint64_t offset = 0;
    while (offset < size && tables_.size() < limit) {
        auto rest = line_section_.subspan(static_cast<std::size_t>(offset));
        auto extent = line_table_extent(rest, big_endian);
        // Without a usable size the next table's start is unknown, so the walk ends and keeps the
        // tables before. The size is compared with what is left, as adding it to offset could
        // overflow; a size of 0 would repeat the same table forever.
        if (!extent || extent->table > size - offset || extent->table == 0) {
            break;
        }
        auto whole = rest.first(static_cast<std::size_t>(extent->table));
        Table table;
        table.offset = offset;
        table.size = extent->table;
        if (auto program = read_line_program(whole, big_endian)) {
            // A program that breaks off keeps the sequences it ended.
            index_rows(*program, static_cast<std::uint32_t>(tables_.size()), sequences, rows);
        }
        // Added even when the program could not be read. It comes after index_rows, which was
        // given the size before the push as this table's index.
        tables_.push_back(std::move(table));
        offset += extent->table;
    }
    map_ = AddressMap(std::move(sequences), std::move(rows));
    joined_.resize(tables_.size());
}

const LineNames *SourceLines::names_of(Table &table)
{
    if (table.names_read) {
        return table.names.get();
    }
    // Set before reading, so that a table whose names cannot be read is not tried again.
    table.names_read = true;
    if (!strings_read_) {
        strings_read_ = true;
        strings_.line_str = debug_->section(".debug_line_str");
    }
    auto bytes = line_section_.subspan(static_cast<std::size_t>(table.offset),
                                       static_cast<std::size_t>(table.size));
    bool big_endian = debug_->big_endian();
    std::optional<LineNames> names = read_line_names(bytes, big_endian, strings_);
    if (names && names->wants_str) {
        // Few tables name files through .debug_str; it is read only for them.
        strings_.str = debug_->section(".debug_str");
        names = read_line_names(bytes, big_endian, strings_);
    }
    if (!names) {
        return nullptr;
    }
    table.names = std::make_unique<LineNames>(std::move(*names));
    return table.names.get();
}

DwarfInfo &SourceLines::info()
{
    if (!info_) {
        info_ = open_dwarf_info(*debug_);
    }
    return *info_;
}

const char *SourceLines::file_name(std::uint32_t table_index, std::uint64_t index)
{
    std::vector<const char *> &joined = joined_[table_index];
    if (index < joined.size() && joined[static_cast<std::size_t>(index)] != nullptr) {
        const char *known = joined[static_cast<std::size_t>(index)];
        // Pointers are compared, not texts: only the marker itself means that the entry has no
        // name.
        return known == no_name_ ? nullptr : known;
    }
    Table &table = tables_[table_index];
    const LineNames *names = names_of(table);
    if (names == nullptr) {
        return nullptr;
    }
    // The first call for a table sizes its list; later ones ask for the same size and change
    // nothing.
    joined.resize(names->files.size());
    if (index >= joined.size()) {
        return nullptr;
    }
    auto at = static_cast<std::size_t>(index);
    // Marked before the lookup, so that a failure is remembered too.
    joined[at] = no_name_;
    if (auto name = line_file_name(*names, index)) {
        if (name->wants_comp_dir) {
            // Only tables before DWARF 5 need .debug_info for this.
            if (auto directory = info().comp_dir(table.offset)) {
                // With directory "/src/build", the name "obj/a.c" becomes "/src/build/obj/a.c".
                // When no directory is found the name stays relative.
                name->name = join_path(*directory, name->name);
            }
        }
        // A deque leaves its elements in place as it grows at the end, so pointers handed out
        // earlier stay valid. In a vector, growth could move the characters of short strings.
        joined[at] = joined_names_.emplace_back(std::move(name->name)).c_str();
    }
    return joined[at] == no_name_ ? nullptr : joined[at];
}

void SourceLines::add_inlines(std::uint32_t table, std::uint64_t address, SourceLine &found)
{
    std::vector<Scope> chain = info().scopes_at(tables_[table].offset, address);
    if (chain.size() < 2 || !chain.front().inlined) {
        return;
    }
    found.inlined_function = chain.front().name;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const char *file = file_name(table, chain[i - 1].call_file);
        found.callers.push_back(
            {chain[i].name, file ? file : "??", static_cast<unsigned int>(chain[i - 1].call_line)});
    }
}

std::optional<SourceLine> SourceLines::at(std::uint64_t address, bool function)
{
    std::optional<AddressMap::Hit> hit = map_.find(address);
    if (!hit) {
        return std::nullopt;
    }
    const char *file = file_name(hit->table, hit->row->file);
    // A row whose file cannot be named gives no answer, even though its line is known.
    if (file == nullptr) {
        return std::nullopt;
    }
    SourceLine found{file, hit->row->line, std::nullopt, {}, std::nullopt};
    if (function) {
        found.function = info().function_at(tables_[hit->table].offset, address);
    }
    if (inlines_) {
        add_inlines(hit->table, address, found);
    }
    return found;
}

}  // namespace whereat
