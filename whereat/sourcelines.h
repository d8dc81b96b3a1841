// The source file and line that the line table holds at an address, and
// the chain of inlined calls there, read from the DWARF of the input file
// or of its detached debug file.
//
// libbfd finds the line, but its names of DWARF 5 files are wrong in ways
// that no later repair can undo: it takes file entry 0 (the unit itself)
// for the rows of the line program's initial file register, entry 1, and
// puts the compilation directory in front of directory entry 0, which
// already is that directory. So the file and line of every found answer
// whose address a line table covers are taken from that table, read here
// over the section contents that libbfd decompresses.
#pragma once

#include "debugfile.h"
#include "dwarfinfo.h"
#include "linetable.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace whereat {

struct SourceLine {
    const char *file;  // valid as long as the SourceLines
    unsigned int line;
    // With inlines asked for, at an address of inlined code: the DWARF name
    // of the innermost inlined function, and its callers out to the
    // outermost, each with the call site in it.
    std::optional<std::string> inlined_function;
    std::vector<InlineCaller> callers;
    // With functions asked for: the innermost function at the address,
    // followed into the alternate file or split file that the DWARF points
    // into.
    std::optional<FunctionEntry> function;
};

class SourceLines {
public:
    // Null when the file is not a linked ELF file (section-relative
    // addresses of relocatable objects mean nothing to a lookup by
    // address) or has no DWARF line tables, in it or detached.
    static std::unique_ptr<SourceLines> open(bfd *file, bool inlines);
    // Whether `open` looks for the DWARF of the file: whether it is a
    // linked ELF file.
    static bool reads(bfd *file);
    ~SourceLines();
    SourceLines(const SourceLines &) = delete;
    SourceLines &operator=(const SourceLines &) = delete;

    // Nothing when no line table covers the address.
    std::optional<SourceLine> at(std::uint64_t address, bool function = false);

    // The file that holds the DWARF (the input file, or its detached file).
    const DebugFile &debug_file() const { return *debug_; }

private:
    // A line table: where it lies in .debug_line, and its names once read.
    struct Table {
        std::uint64_t offset = 0;  // in .debug_line
        std::uint64_t size = 0;
        bool names_read = false;
        std::unique_ptr<LineNames> names;  // once read, for the tables asked for
    };

    SourceLines(std::unique_ptr<DebugFile> debug, bool inlines);
    void index_tables();
    const LineNames *names_of(Table &table);
    const char *file_name(std::uint32_t table, std::uint64_t index);
    DwarfInfo &info();
    void add_inlines(std::uint32_t table, std::uint64_t address, SourceLine &found);

    std::unique_ptr<DebugFile> debug_;
    bool inlines_;
    std::span<const std::uint8_t> line_section_;
    LineStrings strings_;
    bool strings_read_ = false;
    std::vector<Table> tables_;
    AddressMap map_;
    std::unique_ptr<DwarfInfo> info_;
    // By table and file entry: its joined name, once asked for (nullptr: not
    // yet; no_name_: the entry has none). Apart from the tables, as every
    // answer reads it.
    std::vector<std::vector<const char *>> joined_;
    std::deque<std::string> joined_names_;  // what joined_ points into
    static constexpr const char *no_name_ = "";
};

}  // namespace whereat
