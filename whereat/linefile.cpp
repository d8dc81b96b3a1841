// Source file names of line-table rows, read with elfutils' libdw.
#include "linefile.h"

#include <dwarf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>

namespace whereat {

namespace {

// Bounded reading of DWARF data; every read past the end fails.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool big_endian) : data_(data), big_endian_(big_endian) {}

  bool skip(std::uint64_t count) {
    if (count > data_.size() - at_) {
      return false;
    }
    at_ += count;
    return true;
  }

  std::optional<std::uint64_t> fixed(std::size_t size) {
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

  std::optional<std::uint64_t> uleb() {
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

  // The bytes of a null-terminated string, without the terminator.
  std::optional<std::span<const std::uint8_t>> string() {
    const auto* begin = data_.data() + at_;
    const void* end = std::memchr(begin, 0, data_.size() - at_);
    if (end == nullptr) {
      return std::nullopt;
    }
    std::size_t length = static_cast<const std::uint8_t*>(end) - begin;
    at_ += length + 1;
    return std::span<const std::uint8_t>(begin, length);
  }

  std::size_t position() const { return at_; }
  std::span<const std::uint8_t> bytes(std::size_t from, std::size_t to) const {
    return data_.subspan(from, to - from);
  }

 private:
  std::span<const std::uint8_t> data_;
  bool big_endian_;
  std::size_t at_ = 0;
};

struct EntryFormat {
  std::uint64_t content;
  std::uint64_t form;
};

// The raw bytes that a form takes in a header entry, or nothing for a form
// that a line table header does not use.
std::optional<std::span<const std::uint8_t>> read_form(Reader& reader, std::uint64_t form,
                                                       std::size_t offset_size) {
  std::size_t from = reader.position();
  bool ok = false;
  switch (form) {
    case DW_FORM_string:
      ok = reader.string().has_value();
      break;
    case DW_FORM_line_strp:
    case DW_FORM_strp:
    case DW_FORM_sec_offset:
      ok = reader.skip(offset_size);
      break;
    case DW_FORM_udata:
      ok = reader.uleb().has_value();
      break;
    case DW_FORM_data1:
      ok = reader.skip(1);
      break;
    case DW_FORM_data2:
      ok = reader.skip(2);
      break;
    case DW_FORM_data4:
      ok = reader.skip(4);
      break;
    case DW_FORM_data8:
      ok = reader.skip(8);
      break;
    case DW_FORM_data16:
      ok = reader.skip(16);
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

std::optional<std::vector<EntryFormat>> read_formats(Reader& reader) {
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

std::optional<EntryKey> read_entry(Reader& reader, const std::vector<EntryFormat>& formats,
                                   std::size_t offset_size) {
  EntryKey key;
  for (const EntryFormat& format : formats) {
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

std::optional<bool> entries_differ(Reader& reader) {
  auto length = reader.fixed(4);
  if (!length) {
    return std::nullopt;
  }
  std::size_t offset_size = 4;
  if (*length == 0xffffffff) {
    offset_size = 8;
    if (!reader.fixed(8)) {
      return std::nullopt;
    }
  }
  auto version = reader.fixed(2);
  if (!version || *version < 5) {
    return version ? std::optional<bool>(false) : std::nullopt;
  }
  // address and segment selector sizes, header length, minimum instruction
  // length, maximum operations, default is_stmt, line base, line range
  if (!reader.skip(2 + offset_size + 5)) {
    return std::nullopt;
  }
  auto opcode_base = reader.fixed(1);
  if (!opcode_base || !reader.skip(*opcode_base > 0 ? *opcode_base - 1 : 0)) {
    return std::nullopt;
  }
  auto directory_formats = read_formats(reader);
  auto directories = directory_formats ? reader.uleb() : std::nullopt;
  // Every form takes at least a byte, so only entries without any field
  // could make the count run beyond the data.
  if (!directories || (directory_formats->empty() && *directories > 0)) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < *directories; ++i) {
    if (!read_entry(reader, *directory_formats, offset_size)) {
      return std::nullopt;
    }
  }
  auto file_formats = read_formats(reader);
  auto files = file_formats ? reader.uleb() : std::nullopt;
  if (!files) {
    return std::nullopt;
  }
  if (*files < 2) {
    return false;
  }
  auto entry0 = read_entry(reader, *file_formats, offset_size);
  auto entry1 = entry0 ? read_entry(reader, *file_formats, offset_size) : std::nullopt;
  if (!entry1) {
    return std::nullopt;
  }
  return *entry0 != *entry1;
}

// The sizes of a line table and of its header, counted from the table's
// start, read from its first bytes.
struct TableExtent {
  std::uint64_t table;
  std::uint64_t header;
};

std::optional<TableExtent> table_extent_of(Reader& reader) {
  auto length = reader.fixed(4);
  if (!length) {
    return std::nullopt;
  }
  std::size_t offset_size = 4;
  std::uint64_t length_size = 4;
  if (*length == 0xffffffff) {
    offset_size = 8;
    length_size = 12;
    length = reader.fixed(8);
  } else if (*length >= 0xfffffff0) {
    return std::nullopt;
  }
  auto version = length ? reader.fixed(2) : std::nullopt;
  if (!version) {
    return std::nullopt;
  }
  // DWARF 5 puts the address and segment selector sizes before the header length.
  if (*version >= 5 && !reader.skip(2)) {
    return std::nullopt;
  }
  auto header_length = reader.fixed(offset_size);
  if (!header_length || *length > UINT64_MAX - length_size) {
    return std::nullopt;
  }
  std::uint64_t header_end = reader.position();
  if (*header_length > UINT64_MAX - header_end) {
    return std::nullopt;
  }
  return TableExtent{length_size + *length, header_end + *header_length};
}

std::optional<TableExtent> table_extent(std::span<const std::uint8_t> prefix, bool big_endian) {
  Reader reader(prefix, big_endian);
  return table_extent_of(reader);
}

}  // namespace

bool entry_one_differs(std::span<const std::uint8_t> section, std::uint64_t offset, bool big_endian) {
  if (offset >= section.size()) {
    return true;
  }
  Reader reader(section.subspan(offset), big_endian);
  return entries_differ(reader).value_or(true);
}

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
  // Opened a second time, by name: only a regular file is the same data
  // again (a FIFO would block, or yield nothing).
  int fd = ::open(bfd_get_filename(file), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    elf_end(elf);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<LineFiles>(new LineFiles(fd, elf));
}

LineFiles::~LineFiles() {
  if (dwarf_ != nullptr) {
    dwarf_end(dwarf_);
  }
  elf_end(elf_);
  ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> LineFiles::read_at(std::uint64_t offset, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// The headers are read with pread rather than through libelf's mapping,
// whose pages would stay resident for the rest of the run.
std::optional<std::set<std::uint64_t>> LineFiles::misread_tables() const {
  std::size_t names = 0;
  GElf_Ehdr elf_header;
  if (elf_getshdrstrndx(elf_, &names) != 0 || gelf_getehdr(elf_, &elf_header) == nullptr) {
    return std::nullopt;
  }
  bool big_endian = elf_header.e_ident[EI_DATA] == ELFDATA2MSB;
  for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr) {
      continue;
    }
    const char* name = elf_strptr(elf_, names, header.sh_name);
    if (name == nullptr || std::strcmp(name, ".debug_line") != 0) {
      continue;
    }
    if ((header.sh_flags & SHF_COMPRESSED) != 0 || header.sh_type == SHT_NOBITS) {
      return std::nullopt;
    }
    return scan_tables(header.sh_offset, header.sh_size, big_endian);
  }
  return std::nullopt;
}

std::optional<std::set<std::uint64_t>> LineFiles::scan_tables(std::uint64_t start, std::uint64_t size,
                                                                bool big_endian) const {
  // Enough for the lengths, the version and the header length of a table.
  constexpr std::size_t prefix_size = 4 + 8 + 2 + 2 + 8;
  constexpr std::uint64_t largest_header = std::uint64_t{1} << 24;
  std::set<std::uint64_t> misread;
  std::uint64_t offset = 0;
  while (size - offset >= prefix_size) {
    auto prefix = read_at(start + offset, prefix_size);
    if (!prefix) {
      return std::nullopt;
    }
    auto extent = table_extent(*prefix, big_endian);
    if (!extent || extent->table > size - offset) {
      return std::nullopt;
    }
    std::uint64_t header_bytes = std::min(extent->header, extent->table);
    if (header_bytes > largest_header) {
      return std::nullopt;
    }
    auto header = read_at(start + offset, static_cast<std::size_t>(header_bytes));
    if (!header) {
      return std::nullopt;
    }
    if (entry_one_differs(*header, 0, big_endian)) {
      misread.insert(offset);
    }
    offset += extent->table;
  }
  return misread;
}

void LineFiles::prepare() {
  prepared_ = true;
  misread_ = misread_tables();
  if (misread_ && misread_->empty()) {
    return;
  }
  dwarf_ = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
}

bool LineFiles::misread_unit(Dwarf_Die* unit) const {
  Dwarf_Half version = 0;
  Dwarf_Attribute attribute;
  Dwarf_Word stmt_list = 0;
  if (dwarf_cu_info(unit->cu, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 ||
      version < 5 || dwarf_formudata(dwarf_attr(unit, DW_AT_stmt_list, &attribute), &stmt_list) != 0) {
    return false;
  }
  // Without a readable section every DWARF 5 unit counts as misread.
  return !misread_ || misread_->contains(stmt_list);
}

// The address ranges of the misread units, collected once from the units
// themselves (not every producer writes .debug_aranges), so that a lookup
// costs a binary search and no unit is read again.
void LineFiles::index_units() {
  indexed_ = true;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header_size = 0;
  while (dwarf_nextcu(dwarf_, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    if (dwarf_offdie(dwarf_, offset + header_size, &unit) != nullptr && misread_unit(&unit)) {
      add_ranges(&unit);
    }
    offset = next;
  }
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });
  release_pages();
}

void LineFiles::add_ranges(Dwarf_Die* unit) {
  Dwarf_Addr base = 0;
  Dwarf_Addr low = 0;
  Dwarf_Addr high = 0;
  ptrdiff_t at = 0;
  while ((at = dwarf_ranges(unit, at, &base, &low, &high)) > 0) {
    if (low < high) {
      ranges_.push_back({low, high, dwarf_dieoffset(unit)});
    }
  }
}

// The walk over every unit has faulted in most of .debug_info; the pages
// of the read-only mapping are dropped again (libdw faults back in what
// it reads later), so that they do not stay resident beside libbfd's own
// copy of the section.
void LineFiles::release_pages() const {
  std::size_t size = 0;
  char* image = elf_rawfile(elf_, &size);
  if (image == nullptr || size == 0) {
    return;
  }
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(image) & ~(page - 1);
  auto end = reinterpret_cast<std::uintptr_t>(image) + size;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

bool LineFiles::find_unit(Dwarf_Addr address, Dwarf_Die* unit) {
  if (!prepared_) {
    prepare();
  }
  if (dwarf_ == nullptr) {
    return false;
  }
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
