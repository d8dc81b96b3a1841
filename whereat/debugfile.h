// Where the debugging information of the input file lives: in the file
// itself, or in a detached debug file found by build id or debuglink, as
// libbfd finds it for its own lookups; and the alternate file that dwz
// moves the entries and strings shared by several files into.
#pragma once

#include "dwarfinfo.h"
#include "whereat.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace whereat {

// The directory under which detached debug files are installed.
inline constexpr const char *debug_file_directory = "/usr/lib/debug";

// The name that whereat's own diagnostics begin with (argv[0]).
void set_diagnostic_name(const char *name);

// Lets through every complaint of libbfd's but those of its DWARF reader:
// whereat reads the DWARF itself and says once, naming the file, what it
// cannot read of an alternate file, where libbfd would complain for every
// address (and about files it does not look for where whereat does).
void quiet_library_dwarf_complaints();

// What a file says of its alternate file: a path, and the build id (dwz's
// .gnu_debugaltlink) or checksum (.debug_sup) that names it.
struct AlternateLink {
    std::string path;
    std::vector<std::uint8_t> id;
};

// The contents of .gnu_debugaltlink: the path, a null byte, the build id.
std::optional<AlternateLink> parse_gnu_debugaltlink(std::span<const std::uint8_t> contents);
// The contents of .debug_sup of a file that is not itself the
// supplementary one: version 5, the flag 0, the path, the checksum.
std::optional<AlternateLink> parse_debug_sup(std::span<const std::uint8_t> contents,
                                             bool big_endian);

// The places where an alternate file is looked for, in order: the link's
// path (a relative one from the directory of the file that holds the link),
// then by its id under .build-id/ of each debug directory.
std::vector<std::string> alternate_candidates(const AlternateLink &link,
                                              std::string_view holder_name,
                                              std::span<const std::string> debug_directories);

class DebugFile {
public:
    // Nothing when neither the file nor a detached file has DWARF.
    static std::unique_ptr<DebugFile> open(bfd *file);
    // Any object file, such as a .dwo or .dwp file; nothing when it cannot
    // be opened or is not one.
    static std::unique_ptr<DebugFile> open_path(const std::string &name);
    DebugFile(const DebugFile &) = delete;
    DebugFile &operator=(const DebugFile &) = delete;
    ~DebugFile();

    // The whole contents of a section, decompressed; empty when the file
    // lacks it or it cannot be read. Read once, kept for the run.
    std::span<const std::uint8_t> section(const char *name);
    bool big_endian() const;
    // The name of the file that holds the DWARF.
    const char *name() const;
    // The name of the file whose DWARF this is: the input file.
    const std::string &input_name() const { return input_name_; }
    // The file that holds the DWARF, and whether it is a detached one.
    bfd *holder() const { return holder_; }
    bool detached() const { return owned_ != nullptr; }
    // For whereat's own messages about a file: said once for each file.
    void complain(const std::string &file, const char *what);

    // The alternate file that names, entries and strings of this one point
    // into (DW_FORM_GNU_ref_alt, DW_FORM_ref_sup4, DW_FORM_GNU_strp_alt,
    // ...), looked for at the first call. Null when this file names none,
    // or when it is missing or damaged: said once on standard error.
    DebugFile *alternate();
    // For the readers of the alternate file's contents, which found them
    // damaged: said once on standard error (nothing if said already).
    void alternate_damaged();

private:
    DebugFile(bfd *holder, BfdHandle owned) : holder_(holder), owned_(std::move(owned)) {}
    static std::unique_ptr<DebugFile> find(bfd *file);
    void complain_alternate(const std::string &file, const char *what);

    bfd *holder_;
    BfdHandle owned_;  // the detached file, when it is one
    std::string input_name_;
    std::vector<std::string> complained_;
    bool alternate_sought_ = false;
    bool alternate_complained_ = false;
    std::string alternate_name_;  // as found, or as the link names it
    std::unique_ptr<DebugFile> alternate_;
    std::map<std::string, std::unique_ptr<std::uint8_t[], FreeDeleter>, std::less<>> contents_;
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> sections_;
};

// Where a split unit lies in a package (.dwp): the offsets of its shares of
// the sections, from the package's unit index (.debug_cu_index), by the
// unit's id. Nothing when the index lacks it or cannot be read.
struct PackageShares {
    std::uint64_t info = 0;
    std::uint64_t abbrev = 0;
    std::uint64_t str_offsets = 0;
    std::uint64_t rnglists = 0;
};
std::optional<PackageShares> package_shares(std::span<const std::uint8_t> cu_index, bool big_endian,
                                            std::uint64_t id);

// Where the .dwo file of a skeleton unit is looked for: by its name, from
// the compilation directory, then beside the input file.
std::vector<std::string> split_candidates(std::string_view comp_dir, std::string_view dwo_name,
                                          std::string_view input_name);

// The reader of the file's .debug_info, which reaches its alternate file's
// and its split files' when first needed; `file` must outlive it.
std::unique_ptr<DwarfInfo> open_dwarf_info(DebugFile &file);

}  // namespace whereat
