// Source file names of line-table rows, read with elfutils' libdw.
#include "linefile.h"

#include "linetable.h"

#include <dwarf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace whereat {

std::unique_ptr<LineFiles> LineFiles::open(bfd *file)
{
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
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        elf_end(elf);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LineFiles>(
        new LineFiles(fd, elf, static_cast<std::uint64_t>(status.st_size)));
}

LineFiles::~LineFiles()
{
    if (dwarf_ != nullptr) {
        dwarf_end(dwarf_);
    }
    elf_end(elf_);
    ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> LineFiles::read_at(std::uint64_t offset,
                                                            std::size_t size) const
{
    // A damaged header may claim any size; nothing beyond the file is read.
    if (offset > file_size_ || size > file_size_ - offset) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got =
            ::pread(fd_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The line tables are read with pread rather than through libelf's
// mapping, whose pages would stay resident for the rest of the run beside
// libbfd's own copy of the section. Nothing when the section is missing or
// compressed.
std::optional<LineFiles::Scan> LineFiles::scan_line_section() const
{
    std::size_t names = 0;
    GElf_Ehdr elf_header;
    if (elf_getshdrstrndx(elf_, &names) != 0 || gelf_getehdr(elf_, &elf_header) == nullptr) {
        return std::nullopt;
    }
    bool big_endian = elf_header.e_ident[EI_DATA] == ELFDATA2MSB;
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr) {
            continue;
        }
        const char *name = elf_strptr(elf_, names, header.sh_name);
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

std::optional<LineFiles::Scan> LineFiles::scan_tables(std::uint64_t start, std::uint64_t size,
                                                      bool big_endian) const
{
    // One read usually takes in a whole header.
    constexpr std::uint64_t first_read = 4096;
    Scan scan;
    std::uint64_t offset = 0;
    while (offset < size) {
        auto header =
            read_at(start + offset, static_cast<std::size_t>(std::min(first_read, size - offset)));
        auto extent = header ? line_table_extent(*header, big_endian) : std::nullopt;
        if (!extent || extent->table > size - offset) {
            return std::nullopt;
        }
        std::uint64_t header_size = std::min(extent->header, extent->table);
        if (header_size > header->size()) {
            header = read_at(start + offset, static_cast<std::size_t>(header_size));
            if (!header) {
                return std::nullopt;
            }
        }
        if (entry_one_differs(*header, big_endian)) {
            auto table = read_at(start + offset, static_cast<std::size_t>(extent->table));
            auto ranges = table ? sequence_ranges(*table, big_endian) : std::nullopt;
            if (ranges) {
                for (const AddressRange &range : *ranges) {
                    scan.covered.push_back({range.low, range.high, offset});
                }
            } else {
                scan.unranged.insert(offset);
            }
        }
        offset += extent->table;
    }
    return scan;
}

void LineFiles::prepare()
{
    prepared_ = true;
    std::optional<Scan> scan = scan_line_section();
    if (!scan) {
        // Every DWARF 5 unit may be misread; libdw gives their ranges.
        map_units(std::nullopt);
    } else {
        covered_ = std::move(scan->covered);
        if (!scan->unranged.empty()) {
            map_units(scan->unranged);
        }
    }
    std::stable_sort(covered_.begin(), covered_.end(),
                     [](const Covered &a, const Covered &b) { return a.low < b.low; });
}

bool LineFiles::open_dwarf()
{
    if (dwarf_ == nullptr && !dwarf_failed_) {
        dwarf_ = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
        dwarf_failed_ = dwarf_ == nullptr;
    }
    return dwarf_ != nullptr;
}

// Learns the unit of every DWARF 5 line table; the units of the tables in
// `needing_ranges` (all, when it is nothing) also add their own address
// ranges to the covered ones.
void LineFiles::map_units(const std::optional<std::set<std::uint64_t>> &needing_ranges)
{
    units_mapped_ = true;
    if (!open_dwarf()) {
        return;
    }
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    std::size_t header_size = 0;
    Dwarf_Half version = 0;
    while (dwarf_next_unit(dwarf_, offset, &next, &header_size, &version, nullptr, nullptr, nullptr,
                           nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        Dwarf_Attribute attribute;
        Dwarf_Word table = 0;
        if (version >= 5 && dwarf_offdie(dwarf_, offset + header_size, &unit) != nullptr &&
            dwarf_formudata(dwarf_attr(&unit, DW_AT_stmt_list, &attribute), &table) == 0) {
            units_.emplace(table, dwarf_dieoffset(&unit));
            if (!needing_ranges || needing_ranges->contains(table)) {
                add_ranges(&unit, table);
            }
        }
        offset = next;
    }
    release_pages();
}

void LineFiles::add_ranges(Dwarf_Die *unit, std::uint64_t table)
{
    Dwarf_Addr base = 0;
    Dwarf_Addr low = 0;
    Dwarf_Addr high = 0;
    ptrdiff_t at = 0;
    while ((at = dwarf_ranges(unit, at, &base, &low, &high)) > 0) {
        if (low < high) {
            covered_.push_back({low, high, table});
        }
    }
}

// The walk over every unit has faulted in most of .debug_info; the pages
// of the read-only mapping are dropped again (libdw faults back in what it
// reads later), so that they do not stay resident for the rest of the run.
void LineFiles::release_pages() const
{
    std::size_t size = 0;
    char *image = elf_rawfile(elf_, &size);
    if (image == nullptr || size == 0) {
        return;
    }
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(image) & ~(page - 1);
    auto end = reinterpret_cast<std::uintptr_t>(image) + size;
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

// The unit whose line table is at `table`: the one that .debug_aranges
// names for the address, when it has that table, else found by a walk over
// all units, made once.
bool LineFiles::unit_of(std::uint64_t table, Dwarf_Addr address, Dwarf_Die *unit)
{
    if (auto known = units_.find(table); known != units_.end()) {
        return dwarf_offdie(dwarf_, known->second, unit) != nullptr;
    }
    if (!open_dwarf()) {
        return false;
    }
    Dwarf_Attribute attribute;
    Dwarf_Word unit_table = 0;
    bool found = dwarf_addrdie(dwarf_, address, unit) != nullptr &&
                 dwarf_formudata(dwarf_attr(unit, DW_AT_stmt_list, &attribute), &unit_table) == 0 &&
                 unit_table == table;
    if (!aranges_read_) {
        // Reading .debug_aranges has touched the header of every unit.
        aranges_read_ = true;
        release_pages();
    }
    if (found) {
        units_.emplace(table, dwarf_dieoffset(unit));
        return true;
    }
    if (units_mapped_) {
        return false;
    }
    map_units(std::set<std::uint64_t>{});
    auto known = units_.find(table);
    return known != units_.end() && dwarf_offdie(dwarf_, known->second, unit) != nullptr;
}

const char *LineFiles::name_at(Dwarf_Addr address, unsigned int line)
{
    if (!prepared_) {
        prepare();
    }
    auto after = std::upper_bound(covered_.begin(), covered_.end(), address,
                                  [](Dwarf_Addr a, const Covered &r) { return a < r.low; });
    // Ranges may overlap (code the linker discarded); take the latest-starting
    // one that still holds the address, looking back only a little so that a
    // miss stays cheap.
    constexpr int look_back = 16;
    const Covered *covering = nullptr;
    for (int i = 0; i < look_back && after != covered_.begin(); ++i) {
        --after;
        if (address < after->high) {
            covering = &*after;
            break;
        }
    }
    Dwarf_Die unit;
    if (covering == nullptr || !unit_of(covering->table, address, &unit)) {
        return nullptr;
    }
    Dwarf_Line *row = dwarf_getsrc_die(&unit, address);
    int row_line = 0;
    if (row == nullptr || dwarf_lineno(row, &row_line) != 0 ||
        static_cast<unsigned int>(row_line) != line) {
        return nullptr;
    }
    const char *name = dwarf_linesrc(row, nullptr, nullptr);
    if (name == nullptr) {
        return nullptr;
    }
    // libdw leaves names relative to the compilation directory as they are;
    // join them to it, as libbfd does for every other row.
    Dwarf_Attribute attribute;
    const char *directory = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
    if (name[0] == '/' || directory == nullptr || *directory == '\0') {
        name_ = name;
    } else {
        name_.assign(directory).append("/").append(name);
    }
    return name_.c_str();
}

}  // namespace whereat
