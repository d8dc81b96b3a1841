// libFuzzer target: the reader of DWARF line tables, on arbitrary bytes in
// both byte orders.
#include "linetable.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    for (bool big_endian : {false, true}) {
        whereat::line_table_extent(bytes, big_endian);
        whereat::entry_one_differs(bytes, big_endian);
        whereat::sequence_ranges(bytes, big_endian);
    }
    return 0;
}
