// Where the debugging information of the input file lives: in the file
// itself, or in a detached debug file found by build id or debuglink, as
// libbfd finds it for its own lookups.
#pragma once

#include "whereat.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace whereat {

// The directory under which detached debug files are installed.
inline constexpr const char *debug_file_directory = "/usr/lib/debug";

class DebugFile {
public:
    // Nothing when neither the file nor a detached file has DWARF.
    static std::unique_ptr<DebugFile> open(bfd *file);
    DebugFile(const DebugFile &) = delete;
    DebugFile &operator=(const DebugFile &) = delete;
    ~DebugFile();

    // The whole contents of a section, decompressed; empty when the file
    // lacks it or it cannot be read. Read once, kept for the run.
    std::span<const std::uint8_t> section(const char *name);
    bool big_endian() const;
    // The file that holds the DWARF, and whether it is a detached one.
    bfd *holder() const { return holder_; }
    bool detached() const { return owned_ != nullptr; }

private:
    DebugFile(bfd *holder, BfdHandle owned) : holder_(holder), owned_(std::move(owned)) {}

    bfd *holder_;
    BfdHandle owned_;  // the detached file, when it is one
    std::map<std::string, std::unique_ptr<std::uint8_t[], FreeDeleter>, std::less<>> contents_;
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> sections_;
};

}  // namespace whereat
