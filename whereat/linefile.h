// Source file names of line-table rows, read with elfutils' libdw.
//
// Debian's libbfd names the wrong file for DWARF 5 rows that use the line
// program's initial file register: it takes the name of file entry 0 (the
// unit itself) for entry 1, so a function in a file that the unit includes
// before any code of its own comes out under the unit's name, sometimes
// with its directory doubled. libdw reads those rows correctly, so for the
// units where the two entries differ, the file name of a found line is
// taken from it; libbfd keeps finding the line, the function and the line
// number. Units whose entries 0 and 1 are the same file, the usual case,
// are left to libbfd alone and cost nothing here.
#pragma once

#include <bfd.h>
#include <elfutils/libdw.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace whereat {

// Whether the DWARF 5 line table at `offset` of the .debug_line section
// `section` has a file entry 1 that is not entry 0: then libbfd misnames
// the rows before the program's first file change. True also for a
// header it cannot read, so that libdw decides instead.
bool entry_one_differs(std::span<const std::uint8_t> section, std::uint64_t offset, bool big_endian);

class LineFiles {
 public:
  // Null when the file is not a linked ELF file, whose addresses libdw
  // can look up directly.
  static std::unique_ptr<LineFiles> open(bfd* file);
  ~LineFiles();
  LineFiles(const LineFiles&) = delete;
  LineFiles& operator=(const LineFiles&) = delete;

  // The source file of the row that holds `address`, when that row lies
  // in a unit that libbfd misreads and is at `line` (otherwise the two
  // libraries disagree about the row and the caller keeps its answer).
  // Valid until the next call.
  const char* name_at(Dwarf_Addr address, unsigned int line);

 private:
  struct UnitRange {
    Dwarf_Addr low;
    Dwarf_Addr high;
    Dwarf_Off unit;  // offset of the unit's DIE
  };

  LineFiles(int fd, Elf* elf) : fd_(fd), elf_(elf) {}
  std::optional<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t size) const;
  std::optional<std::set<std::uint64_t>> misread_tables() const;
  std::optional<std::set<std::uint64_t>> scan_tables(std::uint64_t start, std::uint64_t size,
                                                     bool big_endian) const;
  void prepare();
  bool misread_unit(Dwarf_Die* unit) const;
  void index_units();
  void add_ranges(Dwarf_Die* unit);
  void release_pages() const;
  bool find_unit(Dwarf_Addr address, Dwarf_Die* unit);

  int fd_;
  Elf* elf_;
  Dwarf* dwarf_ = nullptr;  // opened on the first lookup, when a unit needs it
  bool prepared_ = false;
  // Offsets of the misread line tables; none when .debug_line cannot be read.
  std::optional<std::set<std::uint64_t>> misread_;
  bool indexed_ = false;
  std::vector<UnitRange> ranges_;  // of the misread units, sorted by low
  std::string name_;
};

}  // namespace whereat
