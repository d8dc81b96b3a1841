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
    bool linkage_name = false;  // the name is a linkage name
    std::uint64_t low = 0;      // where its first range begins
};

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

    // Whether the abbreviations declare skeleton units, whose functions
    // lie in other files.
    bool has_split_units() const;

    // Of an alternate file: the string at `offset` of its .debug_str.
    std::optional<std::string_view> shared_string(std::uint64_t offset) const;

    struct Unit;
    struct UnitScopes;
    struct Abbrevs;

private:
    void index_units();
    const Unit *unit_of_table(std::uint64_t table);
    const Unit *unit_at(std::uint64_t offset) const;
    const Abbrevs *abbrevs_at(std::uint64_t offset);
    const UnitScopes &scopes_of(const Unit &unit);
    std::string name_of(std::uint64_t die, int depth = 0, bool *linkage_found = nullptr);
    std::string supplement_name(std::uint64_t die, int depth, bool *linkage_found);
    std::vector<Scope> scopes_in(const Unit &unit, std::uint64_t address);
    std::vector<Scope> split_scopes_at(const Unit &skeleton, std::uint64_t address);

    DwarfSections sections_;
    bool indexed_ = false;
    std::vector<Unit> units_;                        // by offset
    std::map<std::uint64_t, std::size_t> by_table_;  // line table offset to unit
    std::map<std::uint64_t, std::unique_ptr<Abbrevs>> abbrevs_;
    std::map<std::uint64_t, std::unique_ptr<UnitScopes>> scopes_;
};

// Whether a .debug_abbrev declares a unit entry with a DW_AT_dwo_name
// (DWARF 5) or DW_AT_GNU_dwo_name (DWARF 4's extension).
bool declares_split_units(std::span<const std::uint8_t> abbrev, bool big_endian);

}  // namespace whereat
