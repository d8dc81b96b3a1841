// Source file names of line-table rows, read with elfutils' libdw.
#include "linefile.h"

#include <dwarf.h>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>

namespace whereat {

std::unique_ptr<LineFiles> LineFiles::open(bfd* file) {
  if (bfd_get_flavour(file) != bfd_target_elf_flavour) {
    return nullptr;
  }
  // Section-relative addresses of relocatable objects mean nothing to a
  // lookup by address.
  if ((bfd_get_file_flags(file) & (EXEC_P | DYNAMIC)) == 0) {
    return nullptr;
  }
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return nullptr;
  }
  int fd = ::open(bfd_get_filename(file), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  Dwarf* dwarf = elf != nullptr ? dwarf_begin_elf(elf, DWARF_C_READ, nullptr) : nullptr;
  if (dwarf == nullptr) {
    elf_end(elf);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<LineFiles>(new LineFiles(fd, elf, dwarf));
}

LineFiles::~LineFiles() {
  dwarf_end(dwarf_);
  elf_end(elf_);
  ::close(fd_);
}

// Not every producer writes .debug_aranges, so the units' own address
// ranges are collected once, on the first lookup.
void LineFiles::index_units() {
  indexed_ = true;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header_size = 0;
  while (dwarf_nextcu(dwarf_, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    if (dwarf_offdie(dwarf_, offset + header_size, &unit) != nullptr) {
      Dwarf_Addr base = 0;
      Dwarf_Addr low = 0;
      Dwarf_Addr high = 0;
      ptrdiff_t at = 0;
      while ((at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0) {
        if (low < high) {
          ranges_.push_back({low, high, dwarf_dieoffset(&unit)});
        }
      }
    }
    offset = next;
  }
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });
}

bool LineFiles::find_unit(Dwarf_Addr address, Dwarf_Die* unit) {
  if (!indexed_) {
    index_units();
  }
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](Dwarf_Addr a, const UnitRange& r) { return a < r.low; });
  // Ranges of different units may overlap (code the linker discarded);
  // take the latest-starting range that still holds the address, looking
  // back only a little so that a miss stays cheap.
  constexpr int look_back = 16;
  auto it = after;
  for (int i = 0; i < look_back && it != ranges_.begin(); ++i) {
    --it;
    if (address < it->high) {
      return dwarf_offdie(dwarf_, it->unit, unit) != nullptr;
    }
  }
  return false;
}

const char* LineFiles::name_at(Dwarf_Addr address, unsigned int line) {
  Dwarf_Die unit;
  if (!find_unit(address, &unit)) {
    return nullptr;
  }
  Dwarf_Line* row = dwarf_getsrc_die(&unit, address);
  int row_line = 0;
  if (row == nullptr || dwarf_lineno(row, &row_line) != 0 || static_cast<unsigned int>(row_line) != line) {
    return nullptr;
  }
  const char* name = dwarf_linesrc(row, nullptr, nullptr);
  if (name == nullptr) {
    return nullptr;
  }
  // libdw leaves names relative to the compilation directory as they are;
  // join them to it, as libbfd does for every other row.
  Dwarf_Attribute attribute;
  const char* directory = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
  if (name[0] == '/' || directory == nullptr || *directory == '\0') {
    name_ = name;
  } else {
    name_.assign(directory).append("/").append(name);
  }
  return name_.c_str();
}

}  // namespace whereat
