// Where the debugging information of the input file lives.
#include "debugfile.h"

#include <array>
#include <string_view>

namespace whereat {

namespace {

asection *find_section(bfd *file, std::string_view name)
{
    if (asection *section = bfd_get_section_by_name(file, std::string(name).c_str())) {
        return section;
    }
    // The older compression style renames the section; the library reads
    // both alike.
    if (name.starts_with(".debug_")) {
        std::string old_style = ".zdebug_" + std::string(name.substr(7));
        return bfd_get_section_by_name(file, old_style.c_str());
    }
    return nullptr;
}

// The library's own test for a file that holds its debugging information:
// a .debug_info with contents. A detached file is looked for only without.
bool has_dwarf(bfd *file)
{
    asection *info = find_section(file, ".debug_info");
    return info != nullptr && (bfd_section_flags(info) & SEC_HAS_CONTENTS) != 0 &&
           bfd_section_size(info) > 0;
}

BfdHandle open_detached(const char *name)
{
    BfdHandle file(bfd_openr(name, nullptr));
    if (!file) {
        return nullptr;
    }
    file->flags |= BFD_DECOMPRESS;
    if (!bfd_check_format(file.get(), bfd_object) || !has_dwarf(file.get())) {
        return nullptr;
    }
    return file;
}

}  // namespace

std::unique_ptr<DebugFile> DebugFile::open(bfd *file)
{
    if (has_dwarf(file)) {
        return std::unique_ptr<DebugFile>(new DebugFile(file, nullptr));
    }
    // In the library's order: the build id's file under the .build-id
    // tree, then the debuglink's beside the file, in .debug/ beside it and
    // under the directory of debug files followed by the file's directory.
    // Both check that the file found belongs to this one (build id, CRC).
    using Finder = char *(*)(bfd *, const char *);
    constexpr std::array<Finder, 2> finders{bfd_follow_build_id_debuglink,
                                            bfd_follow_gnu_debuglink};
    for (Finder find : finders) {
        std::unique_ptr<char, FreeDeleter> name(find(file, debug_file_directory));
        if (!name) {
            continue;
        }
        if (BfdHandle detached = open_detached(name.get())) {
            bfd *holder = detached.get();
            return std::unique_ptr<DebugFile>(new DebugFile(holder, std::move(detached)));
        }
    }
    // Looking for the files may have left an error that says nothing about
    // the input file.
    bfd_set_error(bfd_error_no_error);
    return nullptr;
}

DebugFile::~DebugFile() = default;

bool DebugFile::big_endian() const { return bfd_big_endian(holder_); }

std::span<const std::uint8_t> DebugFile::section(const char *name)
{
    if (auto known = sections_.find(name); known != sections_.end()) {
        return known->second;
    }
    std::span<const std::uint8_t> contents;
    asection *section = find_section(holder_, name);
    bfd_byte *bytes = nullptr;
    if (section != nullptr && (bfd_section_flags(section) & SEC_HAS_CONTENTS) != 0 &&
        bfd_get_full_section_contents(holder_, section, &bytes) && bytes != nullptr) {
        contents_.emplace(name, std::unique_ptr<std::uint8_t[], FreeDeleter>(bytes));
        contents = std::span<const std::uint8_t>(bytes, bfd_section_size(section));
    } else {
        std::free(bytes);
    }
    sections_.emplace(name, contents);
    return contents;
}

}  // namespace whereat
