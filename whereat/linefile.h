// Source file names of line-table rows, read with elfutils' libdw.
//
// Debian's libbfd names the wrong file for DWARF 5 rows that use the line
// program's initial file register: it takes file entry 0 (the unit itself)
// for entry 1, so a function in a file that the unit includes before any
// code of its own comes out under the unit's name, sometimes with its
// directory doubled. libdw reads those rows correctly, so for the
// addresses that such line tables cover, the file name of a found line is
// taken from it; libbfd keeps finding the line, the function and the line
// number. Tables whose entries 0 and 1 are the same file, the usual case,
// are left to libbfd alone.
#pragma once

#include <bfd.h>
#include <elfutils/libdw.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace whereat {

class LineFiles {
public:
    // Null when the file is not a linked ELF file, whose addresses libdw
    // can look up directly.
    static std::unique_ptr<LineFiles> open(bfd *file);
    ~LineFiles();
    LineFiles(const LineFiles &) = delete;
    LineFiles &operator=(const LineFiles &) = delete;

    // The source file of the row that holds `address`, when a misread line
    // table covers it and the row is at `line` (otherwise the two libraries
    // disagree about the row and the caller keeps its answer). Valid until
    // the next call.
    const char *name_at(Dwarf_Addr address, unsigned int line);

private:
    struct Covered {
        Dwarf_Addr low;
        Dwarf_Addr high;
        std::uint64_t table;  // offset of the line table in .debug_line
    };

    // What the walk over .debug_line found.
    struct Scan {
        std::vector<Covered> covered;      // ranges of the misread tables
        std::set<std::uint64_t> unranged;  // misread tables whose program could not be followed
    };

    LineFiles(int fd, Elf *elf, std::uint64_t file_size) : fd_(fd), elf_(elf), file_size_(file_size)
    {
    }
    std::optional<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t size) const;
    std::optional<Scan> scan_line_section() const;
    std::optional<Scan> scan_tables(std::uint64_t start, std::uint64_t size, bool big_endian) const;
    void prepare();
    void map_units(const std::optional<std::set<std::uint64_t>> &needing_ranges);
    void add_ranges(Dwarf_Die *unit, std::uint64_t table);
    bool open_dwarf();
    bool unit_of(std::uint64_t table, Dwarf_Addr address, Dwarf_Die *unit);
    void release_pages() const;

    int fd_;
    Elf *elf_;
    std::uint64_t file_size_;
    Dwarf *dwarf_ = nullptr;  // opened when a covered address is first looked up
    bool dwarf_failed_ = false;
    bool aranges_read_ = false;
    bool prepared_ = false;
    std::vector<Covered> covered_;              // sorted by low
    std::map<std::uint64_t, Dwarf_Off> units_;  // line table offset to unit DIE offset
    bool units_mapped_ = false;                 // units_ holds every unit
    std::string name_;
};

}  // namespace whereat
