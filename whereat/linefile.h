// Source file names of line-table rows, read with elfutils' libdw.
//
// Debian's libbfd names the wrong file for DWARF 5 rows that use the line
// program's initial file register (a function in a file that the unit
// includes before any code of its own comes out under the unit's own name,
// sometimes with its directory doubled). libdw reads those rows correctly,
// so the file name of a found line is taken from it; libbfd keeps finding
// the line, the function and the line number.
#pragma once

#include <bfd.h>
#include <elfutils/libdw.h>

#include <memory>
#include <string>
#include <vector>

namespace whereat {

class LineFiles {
 public:
  // Null when the file is not a linked ELF file with DWARF data, whose
  // addresses libdw can look up directly.
  static std::unique_ptr<LineFiles> open(bfd* file);
  ~LineFiles();
  LineFiles(const LineFiles&) = delete;
  LineFiles& operator=(const LineFiles&) = delete;

  // The source file of the row that holds `address`, provided that row is
  // at `line` (otherwise the two libraries disagree about the row and the
  // caller keeps its own answer). Valid until the next call.
  const char* name_at(Dwarf_Addr address, unsigned int line);

 private:
  struct UnitRange {
    Dwarf_Addr low;
    Dwarf_Addr high;
    Dwarf_Off unit;  // offset of the unit's DIE
  };

  LineFiles(int fd, Elf* elf, Dwarf* dwarf) : fd_(fd), elf_(elf), dwarf_(dwarf) {}
  void index_units();
  bool find_unit(Dwarf_Addr address, Dwarf_Die* unit);

  int fd_;
  Elf* elf_;
  Dwarf* dwarf_;
  bool indexed_ = false;
  std::vector<UnitRange> ranges_;  // sorted by low
  std::string name_;
};

}  // namespace whereat
