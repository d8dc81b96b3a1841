// The units of .debug_info: unit headers, abbreviations, attribute forms,
// address ranges, and the tree of functions and inlined subroutines.
#include "dwarfinfo.h"

#include "dwarfreader.h"

#include <dwarf.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

namespace whereat {

struct DwarfInfo::Unit {
    std::uint64_t offset = 0;      // of its header
    std::uint64_t end = 0;         // one past its last byte
    std::uint64_t die_offset = 0;  // of its first entry
    std::uint64_t version = 0;
    std::size_t address_size = 8;
    std::size_t offset_size = 4;
    std::uint64_t abbrev_offset = 0;
    std::optional<std::uint64_t> stmt_list;
    std::optional<std::string_view> comp_dir;
    std::uint64_t base_address = 0;
    std::uint64_t str_offsets_base = 0;
    std::uint64_t addr_base = 0;
    std::uint64_t rnglists_base = 0;
    // Split DWARF: of a skeleton unit, the file that holds the rest of it
    // and the id that the unit has there; of a split unit, .debug_ranges'
    // base (DWARF 4's extension), which its skeleton gives.
    std::optional<std::string_view> dwo_name;
    std::optional<std::uint64_t> dwo_id;
    std::uint64_t ranges_base = 0;
    bool split = false;   // the rest of a skeleton unit, in a .dwo or .dwp file
    bool placed = false;  // a split unit given its skeleton's bases
    std::uint64_t language = 0;
    bool has_entries = false;  // a compilation, partial, skeleton or split unit
};

namespace {

// A half-open range: low 0x1000 and high 0x1020 hold 0x101f but not 0x1020. The code that builds
// these drops pairs whose end is not above their start.
struct AddressRange {
    std::uint64_t low;
    std::uint64_t high;  // one past the last address
};

// One name and form pair of an abbreviation. The constant is 0 unless the form is
// DW_FORM_implicit_const, whose value is stored in .debug_abbrev and not in the entry.
struct AttributeSpec {
    std::uint64_t name;
    std::uint64_t form;
    std::int64_t implicit_const;
};

struct Abbrev {
    std::uint64_t tag = 0;
    bool children = false;
    std::uint32_t first = 0;  // its attributes in AbbrevCodes::specs
    std::uint32_t count = 0;
};

// One table's abbreviations by code, their attributes in one array: a
// table of the C library has some 40 abbreviations, and the units' tables
// are read at start. Codes are looked up in an array by code where they
// are dense (compilers number them from 1), else by a search of the codes
// in order: a damaged table's codes cost no more than its abbreviations.
struct AbbrevCodes {
    std::vector<AttributeSpec> specs;
    std::vector<Abbrev> dense;                              // by code
    std::vector<std::pair<std::uint64_t, Abbrev>> by_code;  // sorted, where codes are sparse

    // Codes in the order read; `finish` sorts them into place.
    void add(std::uint64_t code, const Abbrev &abbrev) { by_code.emplace_back(code, abbrev); }

    void finish()
    {
        // Of codes given twice the first counts.
        std::stable_sort(by_code.begin(), by_code.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        by_code.erase(std::unique(by_code.begin(), by_code.end(),
                                  [](const auto &a, const auto &b) { return a.first == b.first; }),
                      by_code.end());
        if (by_code.empty() || by_code.back().first > 2 * by_code.size() + 16) {
            return;
        }
        dense.resize(static_cast<std::size_t>(by_code.back().first) + 1);
        for (const auto &[code, abbrev] : by_code) {
            dense[static_cast<std::size_t>(code)] = abbrev;
        }
        by_code.clear();
    }

    const Abbrev *find(std::uint64_t code) const
    {
        if (!dense.empty()) {
            if (code >= dense.size() || dense[static_cast<std::size_t>(code)].tag == 0) {
                return nullptr;
            }
            return &dense[static_cast<std::size_t>(code)];
        }
        auto found =
            std::lower_bound(by_code.begin(), by_code.end(), code,
                             [](const auto &entry, std::uint64_t c) { return entry.first < c; });
        return found == by_code.end() || found->first != code ? nullptr : &found->second;
    }

    std::span<const AttributeSpec> attributes(const Abbrev &abbrev) const
    {
        return std::span<const AttributeSpec>(specs).subspan(abbrev.first, abbrev.count);
    }
};

// One attribute's value, before strings, addresses and references are
// looked up through the unit.
struct Value {
    // The form actually read. For DW_FORM_indirect it is the form found in the data, so later
    // tests on it need not know about the indirection.
    std::uint64_t form = 0;
    // Its meaning depends on the form: a constant, an address, an offset or an index. It stays 0
    // for blocks, expressions and 16-byte data, which are stepped over.
    std::uint64_t number = 0;
    std::optional<std::string_view> text;  // an inline string
};

using Unit = DwarfInfo::Unit;

// Bounds the recursion on DW_FORM_indirect: four in a row are followed and a fifth makes the value
// unreadable, so malformed data cannot exhaust the stack.
constexpr int max_form_nesting = 4;

// Reads one value and leaves the reader just past it. Values are packed without separators, so
// even those whose contents are of no use must be consumed at their exact size. Nothing is
// returned when the data runs out or the form is unknown.
std::optional<Value> read_value(DwarfReader &reader, std::uint64_t form, const Unit &unit,
                                std::int64_t implicit_const, int nesting = 0)
{
    Value value{form, 0, std::nullopt};
    auto take = [&](std::optional<std::uint64_t> number) -> std::optional<Value> {
        if (!number) {
            return std::nullopt;
        }
        value.number = *number;
        return value;
    };
    // For values whose contents are dropped: the length is read first, then that many bytes are
    // passed over. A missing length, or one the reader cannot skip, fails the whole value.
    auto skip = [&](std::optional<std::uint64_t> length) -> std::optional<Value> {
        if (!length || !reader.skip(*length)) {
            return std::nullopt;
        }
        return value;
    };
    switch (form) {
    case DW_FORM_addr:
        return take(reader.fixed(unit.address_size));
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
        return take(reader.fixed(1));
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
        return take(reader.fixed(2));
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
        return take(reader.fixed(3));
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
    case DW_FORM_ref_sup4:
        return take(reader.fixed(4));
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
        return take(reader.fixed(8));
    case DW_FORM_data16:
        return skip(16);
    case DW_FORM_sdata:
        if (auto number = reader.sleb()) {
            // A negative number is kept as its 64-bit two's complement, so -1 becomes UINT64_MAX.
            value.number = static_cast<std::uint64_t>(*number);
            return value;
        }
        return std::nullopt;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
    case DW_FORM_GNU_addr_index:
    case DW_FORM_GNU_str_index:
        return take(reader.uleb());
    case DW_FORM_string:
        value.text = reader.string();
        return value.text ? std::optional<Value>(value) : std::nullopt;
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
        return take(reader.fixed(unit.offset_size));
    case DW_FORM_ref_addr:
        // DWARF 2 gave this reference the size of an address and later versions the size of an
        // offset. With 8-byte addresses in the 32-bit format that is 8 bytes against 4, and the
        // wrong choice would misplace every later attribute.
        return take(reader.fixed(unit.version <= 2 ? unit.address_size : unit.offset_size));
    case DW_FORM_exprloc:
    case DW_FORM_block:
        return skip(reader.uleb());
    case DW_FORM_block1:
        return skip(reader.fixed(1));
    case DW_FORM_block2:
        return skip(reader.fixed(2));
    case DW_FORM_block4:
        return skip(reader.fixed(4));
    case DW_FORM_flag_present:
        // The form's presence is the value, so no byte is read from the entry.
        value.number = 1;
        return value;
    case DW_FORM_implicit_const:
        value.number = static_cast<std::uint64_t>(implicit_const);
        return value;
    case DW_FORM_indirect:
        if (auto actual = reader.uleb(); actual && nesting < max_form_nesting) {
            return read_value(reader, *actual, unit, implicit_const, nesting + 1);
        }
        return std::nullopt;
    // The size of an unknown form cannot be told, so neither the rest of the entry nor its
    // successors can be located. The failure therefore ends the caller's walk.
    default:
        return std::nullopt;
    }
}

// Tells a plain number from an address, which decides how CodeRange::resolve reads DW_AT_high_pc.
bool is_constant(std::uint64_t form)
{
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_implicit_const:
        return true;
    default:
        return false;
    }
}

// The offset that a reference names, from the start of .debug_info;
// nothing for one into another file.
std::optional<std::uint64_t> reference(const Value &value, const Unit &unit)
{
    switch (value.form) {
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
        // These forms count from the unit's header, not from its first entry: 0x2a in a unit at
        // 0x100 names the entry at 0x12a. DW_FORM_ref_addr below already counts from the start of
        // the section.
        return unit.offset + value.number;
    case DW_FORM_ref_addr:
        return value.number;
    default:
        return std::nullopt;
    }
}

bool is_supplement_reference(std::uint64_t form)
{
    return form == DW_FORM_GNU_ref_alt || form == DW_FORM_ref_sup4 || form == DW_FORM_ref_sup8;
}

// A string of the alternate file; nothing when there is none, and a
// complaint when it lacks the string.
std::optional<std::string_view> supplement_string(const DwarfSections &sections,
                                                  std::uint64_t offset)
{
    if (!sections.supplement) {
        return std::nullopt;
    }
    DwarfInfo *alternate = sections.supplement->info();
    if (alternate == nullptr) {
        return std::nullopt;
    }
    auto text = alternate->shared_string(offset);
    if (!text) {
        sections.supplement->damaged();
    }
    return text;
}

// The entries of one unit, read in order.
class DieReader {
public:
    DieReader(const DwarfSections &sections, const Unit &unit, const AbbrevCodes &abbrevs)
        : sections_(sections), unit_(unit), abbrevs_(abbrevs),
          reader_(sections.info.first(static_cast<std::size_t>(unit.end)), sections.big_endian)
    {
    }

    bool seek(std::uint64_t offset) { return reader_.seek(offset); }
    bool at_end() const { return reader_.at_end(); }
    std::uint64_t position() const { return reader_.position(); }

    // The next entry's abbreviation, its attributes passed to `visit`;
    // a null entry gives an Abbrev with tag 0. Nothing when unreadable.
    template <typename Visit>
    std::optional<const Abbrev *> next(Visit &&visit)
    {
        static const Abbrev null_entry;
        auto code = reader_.uleb();
        if (!code) {
            return std::nullopt;
        }
        if (*code == 0) {
            return &null_entry;
        }
        const Abbrev *found = abbrevs_.find(*code);
        if (found == nullptr) {
            return std::nullopt;
        }
        for (const AttributeSpec &spec : abbrevs_.attributes(*found)) {
            auto value = read_value(reader_, spec.form, unit_, spec.implicit_const);
            if (!value) {
                return std::nullopt;
            }
            visit(spec.name, *value);
        }
        return found;
    }

    std::optional<std::string_view> string(const Value &value) const
    {
        switch (value.form) {
        case DW_FORM_string:
            return value.text;
        case DW_FORM_strp:
            return string_at(sections_.str, value.number);
        case DW_FORM_line_strp:
            return string_at(sections_.line_str, value.number);
        case DW_FORM_strx:
        case DW_FORM_strx1:
        case DW_FORM_strx2:
        case DW_FORM_strx3:
        case DW_FORM_strx4:
        case DW_FORM_GNU_str_index: {
            auto offset = indexed(sections_.str_offsets, unit_.str_offsets_base, value.number,
                                  unit_.offset_size);
            return offset ? string_at(sections_.str, *offset) : std::nullopt;
        }
        case DW_FORM_GNU_strp_alt:
        case DW_FORM_strp_sup:
            return supplement_string(sections_, value.number);
        default:
            return std::nullopt;
        }
    }

    // Needs addr_base to be set when the address is indexed. A plain constant gives nothing, so an
    // offset is never mistaken for an address.
    std::optional<std::uint64_t> address(const Value &value) const
    {
        switch (value.form) {
        case DW_FORM_addr:
            return value.number;
        case DW_FORM_addrx:
        case DW_FORM_addrx1:
        case DW_FORM_addrx2:
        case DW_FORM_addrx3:
        case DW_FORM_addrx4:
        case DW_FORM_GNU_addr_index:
            return indexed(sections_.addr, unit_.addr_base, value.number, unit_.address_size);
        default:
            return std::nullopt;
        }
    }

    // The ranges of DW_AT_ranges, from .debug_ranges or .debug_rnglists.
    std::vector<AddressRange> ranges(const Value &value) const
    {
        if (value.form == DW_FORM_rnglistx) {
            auto offset =
                indexed(sections_.rnglists, unit_.rnglists_base, value.number, unit_.offset_size);
            return offset ? range_list(unit_.rnglists_base + *offset) : std::vector<AddressRange>{};
        }
        if (unit_.version >= 5) {
            return range_list(value.number);
        }
        return old_ranges(unit_.ranges_base + value.number);
    }

private:
    // Reads element `index` of a table of `size`-byte elements that starts at `base`. The index is
    // compared with the section's size before it is multiplied, so a huge one cannot wrap round to
    // a valid position. The reader then checks the exact bounds.
    std::optional<std::uint64_t> indexed(std::span<const std::uint8_t> section, std::uint64_t base,
                                         std::uint64_t index, std::size_t size) const
    {
        DwarfReader reader(section, sections_.big_endian);
        if (index > section.size() / std::max<std::size_t>(size, 1) || !reader.seek(base) ||
            !reader.skip(index * size)) {
            return std::nullopt;
        }
        return reader.fixed(size);
    }

    std::vector<AddressRange> old_ranges(std::uint64_t offset) const
    {
        std::vector<AddressRange> found;
        DwarfReader reader(sections_.ranges, sections_.big_endian);
        if (!reader.seek(offset)) {
            return found;
        }
        std::uint64_t base = unit_.base_address;
        // The largest address of the unit's size marks a base selection: 0xffffffff for 4 bytes.
        // Eight bytes are handled apart, since shifting a 64-bit value by 64 is undefined.
        std::uint64_t base_selection = unit_.address_size >= 8
                                           ? UINT64_MAX
                                           : (std::uint64_t{1} << (8 * unit_.address_size)) - 1;
        while (true) {
            auto begin = reader.fixed(unit_.address_size);
            auto end = reader.fixed(unit_.address_size);
            // A pair of zeros ends the list. Truncated data ends it too, and the ranges found so
            // far are kept.
            if (!begin || !end || (*begin == 0 && *end == 0)) {
                return found;
            }
            if (*begin == base_selection) {
                // This pair covers no code: its second half replaces the base for the pairs after
                // it. With base 0x1000, a later pair 0x10, 0x30 gives 0x1010 to 0x1030.
                base = *end;
            } else if (*begin < *end) {
                found.push_back({base + *begin, base + *end});
            }
        }
    }

    // Decodes a DWARF 5 list, in which a kind byte tells the operands that follow. Ranges decoded
    // before an unreadable or unknown item are still returned.
    std::vector<AddressRange> range_list(std::uint64_t offset) const
    {
        std::vector<AddressRange> found;
        DwarfReader reader(sections_.rnglists, sections_.big_endian);
        if (!reader.seek(offset)) {
            return found;
        }
        std::uint64_t base = unit_.base_address;
        // Wraps the index as a DW_FORM_addrx value so that address() does the lookup in
        // .debug_addr with the unit's base and address size.
        auto index = [&](std::optional<std::uint64_t> i) -> std::optional<std::uint64_t> {
            Value value{DW_FORM_addrx, i.value_or(0), std::nullopt};
            return i ? address(value) : std::nullopt;
        };
        // False means that a bound could not be read and the list must stop. An empty range is
        // dropped but gives true, since the items after it are still readable.
        auto add = [&](std::optional<std::uint64_t> low, std::optional<std::uint64_t> high) {
            if (!low || !high) {
                return false;
            }
            if (*low < *high) {
                found.push_back({*low, *high});
            }
            return true;
        };
        while (true) {
            auto kind = reader.fixed(1);
            if (!kind) {
                return found;
            }
            bool ok = true;
            switch (*kind) {
            case DW_RLE_end_of_list:
                return found;
            case DW_RLE_base_addressx:
                if (auto at = index(reader.uleb())) {
                    base = *at;
                } else {
                    ok = false;
                }
                break;
            case DW_RLE_startx_endx: {
                // The first operand is read in a statement of its own, because the order in which
                // function arguments are evaluated is unspecified and the two reads must follow
                // the order of the data. DW_RLE_start_end does the same.
                auto low = index(reader.uleb());
                ok = add(low, index(reader.uleb()));
                break;
            }
            case DW_RLE_startx_length: {
                auto low = index(reader.uleb());
                auto length = reader.uleb();
                ok = low && length && add(low, *low + *length);
                break;
            }
            case DW_RLE_offset_pair: {
                auto low = reader.uleb();
                auto high = reader.uleb();
                // Both operands are offsets from the current base, which is the unit's base
                // address until a base item changes it. The other kinds that give ranges do not
                // use the base.
                ok = low && high && add(base + *low, base + *high);
                break;
            }
            case DW_RLE_base_address:
                if (auto at = reader.fixed(unit_.address_size)) {
                    base = *at;
                } else {
                    ok = false;
                }
                break;
            case DW_RLE_start_end: {
                auto low = reader.fixed(unit_.address_size);
                ok = add(low, reader.fixed(unit_.address_size));
                break;
            }
            case DW_RLE_start_length: {
                auto low = reader.fixed(unit_.address_size);
                auto length = reader.uleb();
                ok = low && length && add(low, *low + *length);
                break;
            }
            default:
                // The operands of an unknown kind have no known size, so the next item cannot be
                // found.
                ok = false;
            }
            if (!ok) {
                return found;
            }
        }
    }

    const DwarfSections &sections_;
    const Unit &unit_;
    const AbbrevCodes &abbrevs_;
    DwarfReader reader_;
};

// What an entry says about where its code lies.
struct CodeRange {
    std::optional<std::uint64_t> low;
    std::optional<Value> high;
    std::optional<Value> ranges;

    // Meant to be called for each attribute of an entry. The low address is looked up at once,
    // while the other two stay raw because their meaning depends on their form and, for a constant
    // high_pc, on a low_pc that may come later.
    void note(std::uint64_t name, const Value &value, const DieReader &dies)
    {
        if (name == DW_AT_low_pc) {
            low = dies.address(value);
        } else if (name == DW_AT_high_pc) {
            high = value;
        } else if (name == DW_AT_ranges) {
            ranges = value;
        }
    }

    // Appends the ranges to `found`.
    void resolve(const DieReader &dies, std::vector<AddressRange> &found) const
    {
        if (ranges) {
            std::vector<AddressRange> listed = dies.ranges(*ranges);
            found.insert(found.end(), listed.begin(), listed.end());
            return;
        }
        if (!low || !high) {
            return;
        }
        std::optional<std::uint64_t> end =
            is_constant(high->form) ? std::optional(*low + high->number) : dies.address(*high);
        if (end && *end > *low) {
            found.push_back({*low, *end});
        }
    }
};

// Entries whose children can hold no function or inlined code. In C++
// a class may hold the definitions of its own functions.
bool holds_no_code(std::uint64_t tag, std::uint64_t language)
{
    switch (tag) {
    case DW_TAG_enumeration_type:
    case DW_TAG_array_type:
    case DW_TAG_subroutine_type:
        return true;
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
        return language == DW_LANG_C89 || language == DW_LANG_C || language == DW_LANG_C99 ||
               language == DW_LANG_C11 || language == 0x2c;  // DW_LANG_C17
    default:
        return false;
    }
}

}  // namespace

struct DwarfInfo::Abbrevs {
    AbbrevCodes codes;
};

// The functions and inlined subroutines of one unit that have code.
struct DwarfInfo::UnitScopes {
    // Its ranges are those of [first, end) in `ranges`: one array for
    // the unit, not one per entry.
    struct Entry {
        std::uint32_t first;
        std::uint32_t end;
        std::ptrdiff_t parent;  // index of the enclosing entry, or -1
        // Counts enclosing entries in this vector, not levels of the full tree: lexical blocks and
        // functions without code add nothing.
        std::size_t depth;
        std::uint64_t die;
        bool inlined;
        std::uint64_t call_file;
        std::uint64_t call_line;
    };
    std::vector<Entry> entries;
    std::vector<AddressRange> ranges;

    std::span<const AddressRange> ranges_of(const Entry &entry) const
    {
        return std::span<const AddressRange>(ranges).subspan(entry.first, entry.end - entry.first);
    }

    // The address space cut where any range begins or ends: from each cut
    // to the next, the entry whose range there is the shortest (of equal
    // ones the last in order) and the innermost entry (of equal depth the
    // first), or -1. A lookup is a search of the cuts, whatever the unit.
    std::vector<std::uint64_t> cuts;
    std::vector<std::int32_t> shortest;
    std::vector<std::int32_t> innermost;

    void index();
    std::size_t piece(std::uint64_t address) const
    {
        auto after = std::upper_bound(cuts.begin(), cuts.end(), address);
        return after == cuts.begin() ? cuts.size()
                                     : static_cast<std::size_t>(after - cuts.begin() - 1);
    }
};

void DwarfInfo::UnitScopes::index()
{
    // Entries that share a range list are one span: for the shortest range
    // the last of them counts, for the innermost the deepest (the first of
    // equal depth).
    struct Span {
        std::uint32_t first;
        std::uint32_t end;
        std::uint32_t last;     // entry
        std::uint32_t deepest;  // entry
    };
    std::vector<Span> spans;
    std::unordered_map<std::uint64_t, std::size_t> span_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry &entry = entries[i];
        std::uint64_t key = (std::uint64_t{entry.first} << 32) | entry.end;
        auto [at, added] = span_of.try_emplace(key, spans.size());
        auto index = static_cast<std::uint32_t>(i);
        if (added) {
            spans.push_back({entry.first, entry.end, index, index});
            continue;
        }
        Span &span = spans[at->second];
        span.last = index;
        if (entry.depth > entries[span.deepest].depth) {
            span.deepest = index;
        }
    }
    // One occurrence per range of a span, in the order of their entries.
    struct Occurrence {
        AddressRange range;
        std::uint64_t order;  // of the last entry's range, for ties
        const Span *span;
    };
    std::vector<Occurrence> occurrences;
    for (const Span &span : spans) {
        for (std::uint32_t r = span.first; r < span.end; ++r) {
            occurrences.push_back(
                {ranges[r], (std::uint64_t{span.last} << 32) | (r - span.first), &span});
        }
    }
    struct Event {
        std::uint64_t at;
        bool starts;
        std::uint32_t occurrence;
    };
    std::vector<Event> events;
    events.reserve(occurrences.size() * 2);
    for (std::size_t k = 0; k < occurrences.size(); ++k) {
        events.push_back({occurrences[k].range.low, true, static_cast<std::uint32_t>(k)});
        events.push_back({occurrences[k].range.high, false, static_cast<std::uint32_t>(k)});
    }
    std::sort(events.begin(), events.end(),
              [](const Event &a, const Event &b) { return a.at < b.at; });
    // Ordered so that the first element answers: the shortest, then the
    // latest; the deepest, then the first entry.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> by_length;
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> by_depth;
    for (std::size_t e = 0; e < events.size();) {
        std::uint64_t at = events[e].at;
        for (; e < events.size() && events[e].at == at; ++e) {
            const Occurrence &o = occurrences[events[e].occurrence];
            auto length = std::make_tuple(o.range.high - o.range.low, UINT64_MAX - o.order,
                                          events[e].occurrence);
            std::size_t depth = entries[o.span->deepest].depth;
            auto deep = std::make_tuple(UINT64_MAX - depth, o.span->deepest, events[e].occurrence);
            if (events[e].starts) {
                by_length.insert(length);
                by_depth.insert(deep);
            } else {
                by_length.erase(length);
                by_depth.erase(deep);
            }
        }
        cuts.push_back(at);
        shortest.push_back(by_length.empty()
                               ? -1
                               : static_cast<std::int32_t>(
                                     occurrences[std::get<2>(*by_length.begin())].span->last));
        innermost.push_back(
            by_depth.empty() ? -1 : static_cast<std::int32_t>(std::get<1>(*by_depth.begin())));
    }
}

// Copies the spans but not the bytes they view, which must outlive this object. No parsing happens
// until the first query.
DwarfInfo::DwarfInfo(const DwarfSections &sections) : sections_(sections) {}

// Defined here, where Unit, Abbrevs and UnitScopes are complete, since the header only declares
// them and destroying the members needs their definitions.
DwarfInfo::~DwarfInfo() = default;

// The most attributes that one abbreviation may have. Compilers give a
// few dozen at most; a damaged list would otherwise make the reading of
// every entry that uses it as long as the list, which takes no bytes of
// .debug_info for forms without data (DW_FORM_flag_present).
constexpr std::size_t max_attributes = 256;

// A table ends at its code 0, and no later than where the next unit's table
// begins: the tables of a damaged section whose lists lack their ends would
// otherwise each run on to the end of the section, read and kept once per
// unit.
const DwarfInfo::Abbrevs *DwarfInfo::abbrevs_at(std::uint64_t offset)
{
    if (auto known = abbrevs_.find(offset); known != abbrevs_.end()) {
        return known->second.get();
    }
    auto table = std::make_unique<Abbrevs>();
    std::uint64_t limit = sections_.abbrev.size();
    if (auto next = std::upper_bound(abbrev_starts_.begin(), abbrev_starts_.end(), offset);
        next != abbrev_starts_.end()) {
        limit = std::min(limit, *next);
    }
    DwarfReader reader(sections_.abbrev.first(static_cast<std::size_t>(limit)),
                       sections_.big_endian);
    bool ok = reader.seek(offset);
    while (ok) {
        auto code = reader.uleb();
        if (!code || *code == 0) {
            break;
        }
        Abbrev abbrev;
        abbrev.first = static_cast<std::uint32_t>(table->codes.specs.size());
        auto tag = reader.uleb();
        auto children = reader.fixed(1);
        if (!tag || !children) {
            break;
        }
        abbrev.tag = *tag;
        abbrev.children = *children != 0;
        while (true) {
            auto name = reader.uleb();
            auto form = reader.uleb();
            if (!name || !form || abbrev.count == max_attributes) {
                ok = false;
                break;
            }
            if (*name == 0 && *form == 0) {
                break;
            }
            std::int64_t implicit = 0;
            if (*form == DW_FORM_implicit_const) {
                auto constant = reader.sleb();
                if (!constant) {
                    ok = false;
                    break;
                }
                implicit = *constant;
            }
            table->codes.specs.push_back({*name, *form, implicit});
            ++abbrev.count;
        }
        // An abbreviation whose list breaks off is not known: the entries
        // that use it end their unit's reading.
        if (ok && abbrev.tag != 0) {
            table->codes.add(*code, abbrev);
        } else {
            table->codes.specs.resize(abbrev.first);
        }
    }
    table->codes.finish();
    const Abbrevs *result = table.get();
    abbrevs_.emplace(offset, std::move(table));
    return result;
}

void DwarfInfo::read_unit_headers()
{
    DwarfReader reader(sections_.info, sections_.big_endian);
    while (!reader.at_end()) {
        Unit unit;
        unit.offset = reader.position();
        auto length = reader.fixed(4);
        if (!length || (*length >= 0xfffffff0 && *length != 0xffffffff)) {
            return;
        }
        if (*length == 0xffffffff) {
            unit.offset_size = 8;
            length = reader.fixed(8);
        }
        if (!length || *length > reader.size() - reader.position()) {
            return;
        }
        unit.end = reader.position() + *length;
        auto version = reader.fixed(2);
        if (!version || *version < 2 || *version > 5) {
            return;
        }
        unit.version = *version;
        std::uint64_t unit_type = DW_UT_compile;
        std::optional<std::uint64_t> abbrev_offset;
        std::optional<std::uint64_t> address_size;
        if (unit.version >= 5) {
            auto type = reader.fixed(1);
            address_size = reader.fixed(1);
            abbrev_offset = reader.fixed(unit.offset_size);
            unit_type = type.value_or(0);
            std::uint64_t extra = 0;
            if (unit_type == DW_UT_skeleton || unit_type == DW_UT_split_compile) {
                unit.dwo_id = reader.fixed(8);
                unit.split = unit_type == DW_UT_split_compile;
            } else if (unit_type == DW_UT_type || unit_type == DW_UT_split_type) {
                extra = 8 + unit.offset_size;
            }
            if (!type || !reader.skip(extra)) {
                return;
            }
        } else {
            abbrev_offset = reader.fixed(unit.offset_size);
            address_size = reader.fixed(1);
        }
        if (!abbrev_offset || !address_size || *address_size == 0 || *address_size > 8) {
            return;
        }
        unit.abbrev_offset = *abbrev_offset;
        unit.address_size = static_cast<std::size_t>(*address_size);
        unit.die_offset = reader.position();
        if (unit.split) {
            // Their bases are implied: just past the headers of the
            // unit's string offsets and range lists.
            unit.str_offsets_base = unit.offset_size == 8 ? 16 : 8;
            unit.rnglists_base = unit.offset_size == 8 ? 20 : 12;
        }
        unit.has_entries = unit_type == DW_UT_compile || unit_type == DW_UT_partial ||
                           unit_type == DW_UT_skeleton || unit_type == DW_UT_split_compile;
        units_.push_back(unit);
        if (!reader.seek(unit.end)) {
            return;
        }
    }
}

// DW_FORM_indirect is refused as well as tables that break off.
bool plain_abbreviations(std::span<const std::uint8_t> abbrev, bool big_endian)
{
    DwarfReader reader(abbrev, big_endian);
    while (!reader.at_end()) {
        auto code = reader.uleb();
        if (!code) {
            return false;
        }
        if (*code == 0) {
            continue;
        }
        if (!reader.uleb() || !reader.fixed(1)) {
            return false;
        }
        while (true) {
            auto name = reader.uleb();
            auto form = reader.uleb();
            if (!name || !form || *form == DW_FORM_indirect) {
                return false;
            }
            if (*name == 0 && *form == 0) {
                break;
            }
            if (*form == DW_FORM_implicit_const && !reader.sleb()) {
                return false;
            }
        }
    }
    return true;
}

// The headers first, then the first entries: where each abbreviation
// table may end is known only once every unit has named its table.
void DwarfInfo::index_units()
{
    indexed_ = true;
    read_unit_headers();
    for (const Unit &unit : units_) {
        abbrev_starts_.push_back(unit.abbrev_offset);
    }
    std::sort(abbrev_starts_.begin(), abbrev_starts_.end());
    abbrev_starts_.erase(std::unique(abbrev_starts_.begin(), abbrev_starts_.end()),
                         abbrev_starts_.end());
    for (std::size_t i = 0; i < units_.size(); ++i) {
        if (units_[i].has_entries) {
            read_first_entry(units_[i], i);
        }
    }
}

// A table found only later (a package's, through its unit index) bounds
// the tables before it as the units' own do.
void DwarfInfo::note_abbrev_start(std::uint64_t offset)
{
    auto at = std::lower_bound(abbrev_starts_.begin(), abbrev_starts_.end(), offset);
    if (at == abbrev_starts_.end() || *at != offset) {
        abbrev_starts_.insert(at, offset);
    }
}

void DwarfInfo::read_first_entry(Unit &unit, std::size_t index)
{
    const Abbrevs *abbrevs = abbrevs_at(unit.abbrev_offset);
    DieReader dies(sections_, unit, abbrevs->codes);
    // The bases come first, whatever the attributes' order: the
    // strings and addresses are looked up through them.
    std::optional<Value> comp_dir;
    std::optional<Value> low;
    std::optional<Value> dwo_name;
    auto entry = dies.seek(unit.die_offset)
                     ? dies.next([&](std::uint64_t name, const Value &value) {
                           switch (name) {
                           case DW_AT_language:
                               unit.language = value.number;
                               break;
                           case DW_AT_stmt_list:
                               unit.stmt_list = value.number;
                               break;
                           case DW_AT_comp_dir:
                               comp_dir = value;
                               break;
                           case DW_AT_low_pc:
                               low = value;
                               break;
                           case DW_AT_str_offsets_base:
                               unit.str_offsets_base = value.number;
                               break;
                           case DW_AT_addr_base:
                           case DW_AT_GNU_addr_base:
                               unit.addr_base = value.number;
                               break;
                           case DW_AT_rnglists_base:
                               unit.rnglists_base = value.number;
                               break;
                           case DW_AT_dwo_name:
                           case DW_AT_GNU_dwo_name:
                               dwo_name = value;
                               break;
                           case DW_AT_GNU_dwo_id:
                               unit.dwo_id = value.number;
                               break;
                           case DW_AT_GNU_ranges_base:
                               unit.ranges_base = value.number;
                               break;
                           default:
                               break;
                           }
                       })
                     : std::nullopt;
    if (!entry) {
        return;
    }
    // `dies` reads through `unit`: it knows the bases now.
    if (comp_dir) {
        unit.comp_dir = dies.string(*comp_dir);
    }
    if (dwo_name) {
        unit.dwo_name = dies.string(*dwo_name);
    }
    if (low) {
        unit.base_address = dies.address(*low).value_or(0);
    }
    // dwz's partial units may share a compilation unit's line table; its
    // functions are the compilation unit's.
    if (unit.stmt_list && (*entry)->tag != DW_TAG_partial_unit) {
        by_table_.emplace(*unit.stmt_list, index);
    }
}

const DwarfInfo::Unit *DwarfInfo::unit_of_table(std::uint64_t table)
{
    if (!indexed_) {
        index_units();
    }
    // Most addresses in a row lie in the unit of the one before.
    if (last_unit_ != nullptr && last_table_ == table) {
        return last_unit_;
    }
    auto found = by_table_.find(table);
    if (found == by_table_.end()) {
        return nullptr;
    }
    last_table_ = table;
    last_unit_ = &units_[found->second];
    return last_unit_;
}

// Finds the unit that contains an offset by taking the last one that starts at or before it. With
// units at 0 to 0x50 and 0x50 to 0x90, offset 0x50 gives the second and 0x90 gives none. It needs
// units_ in ascending order and does not build the index itself.
const DwarfInfo::Unit *DwarfInfo::unit_at(std::uint64_t offset) const
{
    auto after = std::upper_bound(units_.begin(), units_.end(), offset,
                                  [](std::uint64_t o, const Unit &u) { return o < u.offset; });
    if (after == units_.begin() || offset >= (after - 1)->end) {
        return nullptr;
    }
    return &*(after - 1);
}

std::optional<std::string_view> DwarfInfo::comp_dir(std::uint64_t table)
{
    const Unit *unit = unit_of_table(table);
    return unit == nullptr ? std::nullopt : unit->comp_dir;
}

const DwarfInfo::UnitScopes &DwarfInfo::scopes_of(const Unit &unit)
{
    if (auto known = scopes_.find(unit.offset); known != scopes_.end()) {
        return *known->second;
    }
    auto scopes = std::make_unique<UnitScopes>();
    const Abbrevs *abbrevs = abbrevs_at(unit.abbrev_offset);
    DieReader dies(sections_, unit, abbrevs->codes);
    // For each open level of the tree, the innermost scope entry around it.
    std::vector<std::ptrdiff_t> enclosing{-1};
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> lists;
    bool ok = dies.seek(unit.die_offset);
    while (ok && !dies.at_end() && !enclosing.empty()) {
        std::uint64_t die = dies.position();
        CodeRange code;
        std::uint64_t call_file = 0;
        std::uint64_t call_line = 0;
        std::optional<std::uint64_t> sibling;
        auto entry = dies.next([&](std::uint64_t name, const Value &value) {
            code.note(name, value, dies);
            if (name == DW_AT_call_file) {
                call_file = value.number;
            } else if (name == DW_AT_call_line) {
                call_line = value.number;
            } else if (name == DW_AT_sibling) {
                sibling = reference(value, unit);
            }
        });
        if (!entry) {
            break;
        }
        const Abbrev &abbrev = **entry;
        if (abbrev.tag == 0) {
            enclosing.pop_back();
            continue;
        }
        std::ptrdiff_t parent = enclosing.back();
        std::ptrdiff_t inner = parent;
        if (abbrev.tag == DW_TAG_subprogram || abbrev.tag == DW_TAG_inlined_subroutine) {
            auto first = static_cast<std::uint32_t>(scopes->ranges.size());
            auto end = first;
            // Entries that name the same range list share its ranges: a
            // damaged unit could name one long list from every entry.
            std::optional<std::uint64_t> list;
            if (code.ranges) {
                list =
                    code.ranges->number ^ (code.ranges->form == DW_FORM_rnglistx ? 1ULL << 63 : 0);
            }
            if (auto known = list ? lists.find(*list) : lists.end(); known != lists.end()) {
                first = known->second.first;
                end = known->second.second;
            } else {
                code.resolve(dies, scopes->ranges);
                end = static_cast<std::uint32_t>(scopes->ranges.size());
                if (list) {
                    lists.emplace(*list, std::pair(first, end));
                }
            }
            if (end > first) {
                bool inlined = abbrev.tag == DW_TAG_inlined_subroutine;
                std::size_t depth = parent < 0 ? 0 : scopes->entries[parent].depth + 1;
                scopes->entries.push_back(
                    {first, end, parent, depth, die, inlined, call_file, call_line});
                inner = static_cast<std::ptrdiff_t>(scopes->entries.size() - 1);
            }
        }
        if (abbrev.children) {
            // The members of types hold no code: their entries, a good
            // part of a unit, are passed over where the type says where
            // its siblings begin.
            if (sibling && *sibling > dies.position() && holds_no_code(abbrev.tag, unit.language)) {
                ok = dies.seek(*sibling);
                continue;
            }
            enclosing.push_back(inner);
        }
    }
    scopes->index();
    const UnitScopes &result = *scopes;
    scopes_.emplace(unit.offset, std::move(scopes));
    return result;
}

// The linkage name and the name of an entry, or of the entries it
// completes (abstract origin, specification) where it lacks them, in this
// file or in the alternate file.
DwarfInfo::Names DwarfInfo::names_of(std::uint64_t die, int depth)
{
    constexpr int max_depth = 8;
    if (!indexed_) {
        index_units();
    }
    const Unit *unit = unit_at(die);
    if (unit == nullptr || depth > max_depth) {
        return {};
    }
    DieReader dies(sections_, *unit, abbrevs_at(unit->abbrev_offset)->codes);
    Names names;
    std::optional<std::uint64_t> origin;
    std::optional<std::uint64_t> shared_origin;  // in the alternate file
    if (!dies.seek(die)) {
        return {};
    }
    auto entry = dies.next([&](std::uint64_t attribute, const Value &value) {
        switch (attribute) {
        case DW_AT_linkage_name:
        case DW_AT_MIPS_linkage_name:
            names.linkage = dies.string(value);
            break;
        case DW_AT_name:
            names.name = dies.string(value);
            break;
        case DW_AT_abstract_origin:
        case DW_AT_specification:
            origin = reference(value, *unit);
            if (is_supplement_reference(value.form)) {
                shared_origin = value.number;
            }
            break;
        default:
            break;
        }
    });
    if (!entry) {
        return {};
    }
    if (origin || shared_origin) {
        // The entry completed may carry the linkage name that this one
        // lacks; its name, where it has one, is the one kept.
        Names completed =
            origin ? names_of(*origin, depth + 1) : supplement_names(*shared_origin, depth + 1);
        if (!names.linkage) {
            names.linkage = completed.linkage;
        }
        if (completed.name && !completed.name->empty()) {
            names.name = completed.name;
        }
    }
    return names;
}

// The linkage name, else the name.
const DwarfInfo::Names &DwarfInfo::cached_names(std::uint64_t die)
{
    // Looked up again for every address in the function: read once.
    auto [known, added] = names_cache_.try_emplace(die);
    if (added) {
        known->second = names_of(die);
    }
    return known->second;
}

std::string DwarfInfo::name_of(std::uint64_t die)
{
    const Names &names = cached_names(die);
    if (names.linkage && !names.linkage->empty()) {
        return std::string(*names.linkage);
    }
    return std::string(names.name.value_or(std::string_view()));
}

std::ptrdiff_t DwarfInfo::innermost(const UnitScopes &scopes, std::uint64_t address)
{
    std::size_t piece = scopes.piece(address);
    return piece == scopes.cuts.size() ? -1 : scopes.innermost[piece];
}

// The unit that holds the functions of the unit of line table `table`:
// that unit, or the rest of a skeleton unit in its split file.
std::optional<DwarfInfo::CodeUnit> DwarfInfo::code_unit(std::uint64_t table)
{
    const Unit *unit = unit_of_table(table);
    if (unit == nullptr) {
        return std::nullopt;
    }
    if (unit->dwo_name && !unit->split) {
        // Found once for each skeleton: looking for the file takes paths
        // joined and tried, and a missing one would be tried for every
        // address.
        auto [known, added] = split_units_.try_emplace(unit->offset);
        if (added) {
            known->second = split_unit(*unit);
        }
        return known->second;
    }
    return CodeUnit{this, unit};
}

std::optional<FunctionEntry> DwarfInfo::function_at(std::uint64_t table, std::uint64_t address)
{
    std::optional<CodeUnit> code = code_unit(table);
    if (!code) {
        return std::nullopt;
    }
    return code->info->function_in(*code->unit, address);
}

std::optional<FunctionEntry> DwarfInfo::function_in(const Unit &unit, std::uint64_t address)
{
    const UnitScopes &scopes = scopes_of(unit);
    // The entry whose range around the address is the shortest; of
    // entries with the same range (aliases that share their code) the
    // last.
    std::size_t piece = scopes.piece(address);
    if (piece == scopes.cuts.size() || scopes.shortest[piece] < 0) {
        return std::nullopt;
    }
    const UnitScopes::Entry &entry = scopes.entries[scopes.shortest[piece]];
    const Names &names = cached_names(entry.die);
    return FunctionEntry{{this, entry.die}, scopes.ranges[entry.first].low,
                         names.linkage,     names.name,
                         unit.language,     entry.inlined};
}

std::vector<Scope> DwarfInfo::scopes_at(std::uint64_t table, std::uint64_t address)
{
    std::optional<CodeUnit> code = code_unit(table);
    if (!code) {
        return {};
    }
    return code->info->scopes_in(*code->unit, address);
}

std::vector<Scope> DwarfInfo::scopes_in(const Unit &unit, std::uint64_t address)
{
    std::vector<Scope> chain;
    const UnitScopes &scopes = scopes_of(unit);
    std::ptrdiff_t innermost = DwarfInfo::innermost(scopes, address);
    for (std::ptrdiff_t at = innermost; at >= 0; at = scopes.entries[at].parent) {
        const UnitScopes::Entry &entry = scopes.entries[at];
        chain.push_back({name_of(entry.die), entry.inlined, entry.call_file, entry.call_line});
        if (!entry.inlined) {
            break;
        }
    }
    return chain;
}

std::optional<std::string_view> DwarfInfo::shared_string(std::uint64_t offset) const
{
    return string_at(sections_.str, offset);
}

// The names of an entry of the alternate file; a complaint when the file
// holds no entry there.
DwarfInfo::Names DwarfInfo::supplement_names(std::uint64_t die, int depth)
{
    if (!sections_.supplement) {
        return {};
    }
    DwarfInfo *alternate = sections_.supplement->info();
    if (alternate == nullptr) {
        return {};
    }
    if (!alternate->indexed_) {
        alternate->index_units();
    }
    if (alternate->unit_at(die) == nullptr) {
        sections_.supplement->damaged();
        return {};
    }
    return alternate->names_of(die, depth);
}

// The skeleton's rest, in the split file that the hook opens: its unit of
// the skeleton's id, which takes the skeleton's bases.
std::optional<DwarfInfo::CodeUnit> DwarfInfo::split_unit(const Unit &skeleton)
{
    if (!sections_.split || !skeleton.dwo_id) {
        return std::nullopt;
    }
    std::optional<SplitUnit> found =
        sections_.split->open(skeleton.comp_dir.value_or(""), *skeleton.dwo_name, *skeleton.dwo_id);
    if (!found) {
        return std::nullopt;
    }
    DwarfInfo *split = found->info;
    if (!split->indexed_) {
        split->index_units();
    }
    for (std::size_t i = 0; i < split->units_.size(); ++i) {
        Unit &unit = split->units_[i];
        bool match = found->offset
                         ? unit.offset == *found->offset
                         : unit.dwo_id == skeleton.dwo_id && (unit.split || unit.version < 5);
        if (!match) {
            continue;
        }
        if (!unit.placed) {
            // A package's unit counts its offsets from its shares; its
            // first entry (its language) is read again through them.
            unit.placed = true;
            unit.split = true;
            unit.abbrev_offset += found->abbrev;
            unit.str_offsets_base += found->str_offsets;
            unit.rnglists_base += found->rnglists;
            if (found->offset) {
                split->note_abbrev_start(unit.abbrev_offset);
                split->read_first_entry(unit, i);
            }
        }
        unit.addr_base = skeleton.addr_base;
        unit.base_address = skeleton.base_address;
        unit.ranges_base = skeleton.ranges_base;
        return CodeUnit{split, &unit};
    }
    return std::nullopt;
}

}  // namespace whereat
