// The units of .debug_info, as far as whereat needs them: the compilation
// directory of each line table's unit, and the functions and inlined
// subroutines that hold an address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace whereat {

class DwarfInfo;

// The alternate file's DWARF (dwz's, or DWARF 5's supplementary file), that
// names and entries of a file point into: looked for when first needed.
struct Supplement {
    std::function<DwarfInfo *()> info;  // a null result: there is none
    // What was pointed at is not there: the file is damaged.
    std::function<void()> damaged;
};

// The files that split units (-gsplit-dwarf) keep the rest of their
// skeleton units in: the .dwo named by the skeleton, or the package of
// them all (.dwp).
struct SplitUnit {
    DwarfInfo *info;
    // In a package: where the unit lies in its .debug_info.dwo, and where
    // its shares of the other sections begin.
    std::optional<std::uint64_t> offset;
    std::uint64_t abbrev = 0;
    std::uint64_t str_offsets = 0;
    std::uint64_t rnglists = 0;
};

struct SplitFiles {
    // The split file's reader, or nothing: the file missing or damaged.
    std::function<std::optional<SplitUnit>(std::string_view comp_dir, std::string_view dwo_name,
                                           std::uint64_t dwo_id)>
        open;
};

struct DwarfSections {
    std::span<const std::uint8_t> info;
    std::span<const std::uint8_t> abbrev;
    std::span<const std::uint8_t> str;
    std::span<const std::uint8_t> line_str;
    std::span<const std::uint8_t> str_offsets;
    std::span<const std::uint8_t> addr;
    std::span<const std::uint8_t> ranges;    // DWARF 4 and before
    std::span<const std::uint8_t> rnglists;  // DWARF 5
    bool big_endian = false;
    std::shared_ptr<Supplement> supplement;  // none: the file points into no other
    std::shared_ptr<SplitFiles> split;       // none: no split units are followed
};

// One level of the code that holds an address, innermost first.
struct Scope {
    std::string name;  // the linkage name when there is one, else the name; empty when unknown
    bool inlined = false;
    // Of an inlined subroutine: the call site, in its caller, as a file
    // entry of the unit's line table.
    std::uint64_t call_file = 0;
    std::uint64_t call_line = 0;
};

// The innermost function or inlined subroutine that holds an address.
struct FunctionEntry {
    // The reader of the file whose .debug_info holds it (the file, or a
    // split file: their offsets may coincide), and its offset there.
    struct Key {
        const DwarfInfo *info = nullptr;
        std::uint64_t die = 0;
        bool operator==(const Key &) const = default;
    };
    Key key;
    std::uint64_t low = 0;  // the start of its first range
    std::optional<std::string_view> linkage;
    std::optional<std::string_view> name;
    std::uint64_t language = 0;  // of its unit (DW_AT_language)
    bool inlined = false;        // an inlined subroutine
};

// Whether every abbreviation table of a .debug_abbrev section reads to its
// end, without DW_FORM_indirect (which no compiler writes, and whose chains
// send a recursive reader down until its stack runs out).
bool plain_abbreviations(std::span<const std::uint8_t> abbrev, bool big_endian);

class DwarfInfo {
public:
    explicit DwarfInfo(const DwarfSections &sections);
    ~DwarfInfo();
    DwarfInfo(const DwarfInfo &) = delete;
    DwarfInfo &operator=(const DwarfInfo &) = delete;

    // DW_AT_comp_dir of the unit whose line table is at `table` in
    // .debug_line.
    std::optional<std::string_view> comp_dir(std::uint64_t table);

    // The inlined subroutines that hold `address`, innermost first, then
    // the function they were inlined into, all in the unit of line table
    // `table`; empty when no function of that unit holds the address.
    std::vector<Scope> scopes_at(std::uint64_t table, std::uint64_t address);

    // The innermost function or inlined subroutine of the unit of line
    // table `table` that holds `address` (in DWARF that points into other
    // files, followed there).
    std::optional<FunctionEntry> function_at(std::uint64_t table, std::uint64_t address);

    // Of an alternate file: the string at `offset` of its .debug_str.
    std::optional<std::string_view> shared_string(std::uint64_t offset) const;

    struct Unit;
    struct UnitScopes;
    struct Abbrevs;

private:
    void index_units();
    void read_unit_headers();
    void read_first_entry(Unit &unit, std::size_t index);
    const Unit *unit_of_table(std::uint64_t table);
    const Unit *unit_at(std::uint64_t offset) const;
    const Abbrevs *abbrevs_at(std::uint64_t offset);
    const UnitScopes &scopes_of(const Unit &unit);
    void note_abbrev_start(std::uint64_t offset);
    struct Names {
        std::optional<std::string_view> linkage;
        std::optional<std::string_view> name;
    };
    Names names_of(std::uint64_t die, int depth = 0);
    Names supplement_names(std::uint64_t die, int depth);
    const Names &cached_names(std::uint64_t die);
    std::string name_of(std::uint64_t die);
    static std::ptrdiff_t innermost(const UnitScopes &scopes, std::uint64_t address);
    struct CodeUnit {
        DwarfInfo *info;
        const Unit *unit;
    };
    std::optional<CodeUnit> code_unit(std::uint64_t table);
    std::optional<CodeUnit> split_unit(const Unit &skeleton);
    std::optional<FunctionEntry> function_in(const Unit &unit, std::uint64_t address);
    std::vector<Scope> scopes_in(const Unit &unit, std::uint64_t address);

    DwarfSections sections_;
    bool indexed_ = false;
    std::vector<Unit> units_;                        // by offset
    std::map<std::uint64_t, std::size_t> by_table_;  // line table offset to unit
    std::vector<std::uint64_t> abbrev_starts_;       // of the units' tables, sorted
    std::map<std::uint64_t, std::unique_ptr<Abbrevs>> abbrevs_;
    std::map<std::uint64_t, std::unique_ptr<UnitScopes>> scopes_;
    std::unordered_map<std::uint64_t, Names> names_cache_;          // by entry
    std::map<std::uint64_t, std::optional<CodeUnit>> split_units_;  // by skeleton
    std::uint64_t last_table_ = 0;
    const Unit *last_unit_ = nullptr;
};

}  // namespace whereat
