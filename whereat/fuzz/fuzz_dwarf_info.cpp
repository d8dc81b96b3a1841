// libFuzzer target: the reader of .debug_info and .debug_abbrev (unit
// headers, abbreviation tables, attribute forms, address ranges, the tree
// of functions and inlined subroutines) on damaged sections.
//
// The input is a 4-byte little-endian length, that many bytes of
// .debug_info, then .debug_abbrev; the string and range sections are the
// input itself, so that offsets land anywhere.
#include "dwarfinfo.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    std::uint32_t info_size = 0;
    std::memcpy(&info_size, data, sizeof info_size);
    std::span<const std::uint8_t> rest(data + 4, size - 4);
    if (info_size > rest.size()) {
        return 0;
    }
    whereat::DwarfSections sections;
    sections.info = rest.first(info_size);
    sections.abbrev = rest.subspan(info_size);
    sections.str = rest;
    sections.line_str = rest;
    sections.str_offsets = rest;
    sections.addr = rest;
    sections.ranges = rest;
    sections.rnglists = rest;
    whereat::plain_abbreviations(sections.abbrev, false);
    whereat::DwarfInfo info(sections);
    // Line tables at the offsets that seeds' units name, and one anywhere.
    for (std::uint64_t table : {std::uint64_t{0}, std::uint64_t{info_size & 0xff}}) {
        info.comp_dir(table);
        for (std::uint64_t address : {std::uint64_t{0}, std::uint64_t{0x1000},
                                      std::uint64_t{0x1139}, std::uint64_t{0x401000}}) {
            info.scopes_at(table, address);
            info.function_at(table, address);
        }
    }
    return 0;
}
