// The source file and line that the line table holds at an address.
#include "sourcelines.h"

#include <algorithm>
#include <limits>

namespace whereat {

namespace {

// Rows between checkpoints: a lookup follows at most this many rows, and
// the checkpoints take a few times less memory than the rows would.
constexpr std::uint32_t checkpoint_spacing = 16;

}  // namespace

std::unique_ptr<SourceLines> SourceLines::open(bfd *file, bool inlines)
{
    if (bfd_get_flavour(file) != bfd_target_elf_flavour ||
        (bfd_get_file_flags(file) & (EXEC_P | DYNAMIC)) == 0) {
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
    line_section_ = debug_->section(".debug_line");
    index_tables();
}

SourceLines::~SourceLines() = default;

// One walk over every line program notes where each sequence lies; the
// rows themselves are followed again, from the nearest checkpoint, for
// each address asked for.
void SourceLines::index_tables()
{
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    bool big_endian = debug_->big_endian();
    std::uint64_t size = line_section_.size();
    std::uint64_t offset = 0;
    while (offset < size && tables_.size() < limit && checkpoints_.size() < limit) {
        auto rest = line_section_.subspan(static_cast<std::size_t>(offset));
        auto extent = line_table_extent(rest, big_endian);
        if (!extent || extent->table > size - offset || extent->table == 0) {
            break;
        }
        auto whole = rest.first(static_cast<std::size_t>(extent->table));
        Table table;
        table.offset = offset;
        table.size = extent->table;
        if (auto program = read_line_program(whole, big_endian)) {
            table.program = *program;
            std::vector<LineSequence> sequences;
            // A program that breaks off keeps the sequences it ended.
            index_sequences(table.program, checkpoint_spacing, sequences, checkpoints_);
            for (const LineSequence &sequence : sequences) {
                covered_.push_back({sequence, static_cast<std::uint32_t>(tables_.size())});
            }
        }
        tables_.push_back(std::move(table));
        offset += extent->table;
    }
    std::stable_sort(covered_.begin(), covered_.end(), [](const Covered &a, const Covered &b) {
        return a.sequence.low < b.sequence.low;
    });
    covered_lows_.reserve(covered_.size());
    for (const Covered &covered : covered_) {
        covered_lows_.push_back(covered.sequence.low);
    }
    checkpoint_addresses_.reserve(checkpoints_.size());
    for (const LineCheckpoint &checkpoint : checkpoints_) {
        checkpoint_addresses_.push_back(checkpoint.address);
    }
    fill_buckets();
}

// About four buckets for each sequence, of at least a page each.
void SourceLines::fill_buckets()
{
    if (covered_lows_.empty()) {
        return;
    }
    bucket_base_ = covered_lows_.front();
    std::uint64_t span = covered_lows_.back() - bucket_base_;
    std::uint64_t wanted = 4 * covered_lows_.size();
    bucket_shift_ = 12;
    while (bucket_shift_ < 63 && (span >> bucket_shift_) > wanted) {
        ++bucket_shift_;
    }
    std::size_t count = static_cast<std::size_t>(span >> bucket_shift_) + 2;
    buckets_.resize(count);
    std::size_t at = 0;
    for (std::size_t bucket = 0; bucket < count; ++bucket) {
        std::uint64_t start = bucket_base_ + (static_cast<std::uint64_t>(bucket) << bucket_shift_);
        while (at < covered_lows_.size() && covered_lows_[at] < start) {
            ++at;
        }
        buckets_[bucket] = static_cast<std::uint32_t>(at);
    }
}

// The index of the first sequence that starts above `address`.
std::size_t SourceLines::covered_after(std::uint64_t address) const
{
    if (buckets_.empty() || address < bucket_base_) {
        return 0;
    }
    std::uint64_t bucket = (address - bucket_base_) >> bucket_shift_;
    if (bucket + 1 >= buckets_.size()) {
        return covered_lows_.size();
    }
    auto first = covered_lows_.begin() + buckets_[bucket];
    auto last = covered_lows_.begin() + buckets_[bucket + 1];
    return static_cast<std::size_t>(std::upper_bound(first, last, address) - covered_lows_.begin());
}

const LineNames *SourceLines::names_of(Table &table)
{
    if (table.names_read) {
        return table.names ? &*table.names : nullptr;
    }
    table.names_read = true;
    if (!strings_read_) {
        strings_read_ = true;
        strings_.line_str = debug_->section(".debug_line_str");
    }
    auto bytes = line_section_.subspan(static_cast<std::size_t>(table.offset),
                                       static_cast<std::size_t>(table.size));
    bool big_endian = debug_->big_endian();
    table.names = read_line_names(bytes, big_endian, strings_);
    if (table.names && table.names->wants_str) {
        // Few tables name files through .debug_str; it is read only for them.
        strings_.str = debug_->section(".debug_str");
        table.names = read_line_names(bytes, big_endian, strings_);
    }
    if (!table.names) {
        return nullptr;
    }
    table.joined.resize(table.names->files.size());
    return &*table.names;
}

DwarfInfo &SourceLines::info()
{
    if (!info_) {
        DwarfSections sections;
        sections.info = debug_->section(".debug_info");
        sections.abbrev = debug_->section(".debug_abbrev");
        sections.str = debug_->section(".debug_str");
        sections.line_str = debug_->section(".debug_line_str");
        sections.str_offsets = debug_->section(".debug_str_offsets");
        sections.addr = debug_->section(".debug_addr");
        sections.ranges = debug_->section(".debug_ranges");
        sections.rnglists = debug_->section(".debug_rnglists");
        sections.big_endian = debug_->big_endian();
        info_ = std::make_unique<DwarfInfo>(sections);
    }
    return *info_;
}

const std::string *SourceLines::file_name(Table &table, std::uint64_t index)
{
    if (index < table.joined.size() && table.joined[static_cast<std::size_t>(index)] != nullptr) {
        const std::string *known = table.joined[static_cast<std::size_t>(index)];
        return known == &no_name_ ? nullptr : known;
    }
    const LineNames *names = names_of(table);
    if (names == nullptr || index >= table.joined.size()) {
        return nullptr;
    }
    auto at = static_cast<std::size_t>(index);
    if (table.joined[at] == nullptr) {
        table.joined[at] = &no_name_;
        if (auto name = line_file_name(*names, index)) {
            if (name->wants_comp_dir) {
                // Only tables before DWARF 5 need .debug_info for this.
                if (auto directory = info().comp_dir(table.offset)) {
                    name->name = join_path(*directory, name->name);
                }
            }
            table.joined[at] = &joined_names_.emplace_back(std::move(name->name));
        }
    }
    return table.joined[at] == &no_name_ ? nullptr : table.joined[at];
}

void SourceLines::add_inlines(Table &table, std::uint64_t address, SourceLine &found)
{
    std::vector<Scope> chain = info().scopes_at(table.offset, address);
    if (chain.size() < 2 || !chain.front().inlined) {
        return;
    }
    found.inlined_function = chain.front().name;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const std::string *file = file_name(table, chain[i - 1].call_file);
        found.callers.push_back({chain[i].name, file ? *file : std::string("??"),
                                 static_cast<unsigned int>(chain[i - 1].call_line)});
    }
}

std::optional<SourceLine> SourceLines::at(std::uint64_t address)
{
    auto after = covered_lows_.begin() + static_cast<std::ptrdiff_t>(covered_after(address));
    // Sequences may overlap (code that the linker discarded keeps its rows,
    // moved to address 0); take the latest-starting one that still holds
    // the address, looking back only a little so that a miss stays cheap.
    constexpr std::ptrdiff_t look_back = 16;
    std::ptrdiff_t end = after - covered_lows_.begin();
    const Covered *covering = nullptr;
    for (std::ptrdiff_t at = end - 1; at >= 0 && at >= end - look_back; --at) {
        if (address < covered_[static_cast<std::size_t>(at)].sequence.high) {
            covering = &covered_[static_cast<std::size_t>(at)];
            break;
        }
    }
    if (covering == nullptr) {
        return std::nullopt;
    }
    auto first = checkpoint_addresses_.begin() + covering->sequence.first;
    auto next =
        std::upper_bound(first, checkpoint_addresses_.begin() + covering->sequence.end, address);
    if (next == first) {
        return std::nullopt;
    }
    auto from = static_cast<std::size_t>(next - checkpoint_addresses_.begin() - 1);
    Table &table = tables_[covering->table];
    auto row = row_holding(table.program, checkpoints_[from], address);
    const std::string *file = row ? file_name(table, row->file) : nullptr;
    if (file == nullptr) {
        return std::nullopt;
    }
    SourceLine found{file, static_cast<unsigned int>(row->line), std::nullopt, {}};
    if (inlines_) {
        add_inlines(table, address, found);
    }
    return found;
}

}  // namespace whereat
