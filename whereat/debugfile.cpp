// Where the debugging information of the input file lives.
#include "debugfile.h"

#include <libiberty.h>

#include <cstring>
#include <string_view>
#include <vector>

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

bool same_build(const bfd *a, const bfd *b)
{
    return a->build_id != nullptr && b->build_id != nullptr &&
           a->build_id->size == b->build_id->size &&
           std::memcmp(a->build_id->data, b->build_id->data, a->build_id->size) == 0;
}

std::string directory_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The build id's file under the .build-id tree: the first byte of the
// build id in hexadecimal names the directory, the rest the file.
BfdHandle follow_build_id(bfd *file)
{
    const bfd_build_id *id = file->build_id;
    if (id == nullptr || id->size < 2) {
        return nullptr;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string name = std::string(debug_file_directory) + "/.build-id/";
    for (bfd_size_type i = 0; i < id->size; ++i) {
        name += digits[id->data[i] >> 4];
        name += digits[id->data[i] & 0xf];
        if (i == 0) {
            name += '/';
        }
    }
    name += ".debug";
    BfdHandle detached = open_detached(name.c_str());
    return detached && same_build(file, detached.get()) ? std::move(detached) : nullptr;
}

// The places where the debuglink's name is looked for, in the library's
// order: beside the file, in .debug/ beside it, and under the directory of
// debug files followed by the file's own (real) directory.
std::vector<std::string> debuglink_candidates(bfd *file, const char *link)
{
    std::string directory = directory_of(bfd_get_filename(file));
    std::unique_ptr<char, FreeDeleter> real(lrealpath(bfd_get_filename(file)));
    std::string real_directory = real ? directory_of(real.get()) : directory;
    std::string global(debug_file_directory);
    if (!real_directory.starts_with('/')) {
        global += '/';
    }
    return {directory + link, directory + ".debug/" + link, global + real_directory + link};
}

// The library checks a debuglink's file by the CRC of its whole contents,
// which takes as long as reading it; a file with the same build id is the
// same build, so only files without one are checked the library's way.
BfdHandle follow_debuglink(bfd *file)
{
    unsigned long crc = 0;
    std::unique_ptr<char, FreeDeleter> link(bfd_get_debug_link_info(file, &crc));
    if (!link) {
        return nullptr;
    }
    if (file->build_id != nullptr) {
        for (const std::string &candidate : debuglink_candidates(file, link.get())) {
            if (BfdHandle detached = open_detached(candidate.c_str())) {
                if (same_build(file, detached.get())) {
                    return detached;
                }
            }
        }
    }
    std::unique_ptr<char, FreeDeleter> name(bfd_follow_gnu_debuglink(file, debug_file_directory));
    return name ? open_detached(name.get()) : nullptr;
}

}  // namespace

std::unique_ptr<DebugFile> DebugFile::open(bfd *file)
{
    if (has_dwarf(file)) {
        return std::unique_ptr<DebugFile>(new DebugFile(file, nullptr));
    }
    // In the library's order: the build id's file, then the debuglink's.
    BfdHandle detached = follow_build_id(file);
    if (!detached) {
        detached = follow_debuglink(file);
    }
    if (detached) {
        bfd *holder = detached.get();
        return std::unique_ptr<DebugFile>(new DebugFile(holder, std::move(detached)));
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
