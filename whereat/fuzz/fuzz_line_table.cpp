// libFuzzer target: the reader of DWARF line tables (header, file names,
// line program, its rows and its shape, lookups through the map of addresses)
// on arbitrary bytes, in both byte orders.
#include "linetable.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    // The string sections are the input itself: offsets land anywhere.
    whereat::LineStrings strings{bytes, bytes};
    for (bool big_endian : {false, true}) {
        whereat::line_table_extent(bytes, big_endian);
        if (auto names = whereat::read_line_names(bytes, big_endian, strings)) {
            for (std::uint64_t index = 0; index < 4 && index <= names->files.size(); ++index) {
                whereat::line_file_name(*names, index);
            }
        }
        auto program = whereat::read_line_program(bytes, big_endian);
        if (!program) {
            continue;
        }
        whereat::line_program_shape(*program);
        std::vector<whereat::LineSequence> sequences;
        whereat::LineRows rows;
        whereat::index_rows(*program, 0, sequences, rows);
        for (const whereat::LineSequence &sequence : sequences) {
            whereat::row_holding(rows, sequence, sequence.low);
            whereat::row_holding(rows, sequence, sequence.high - 1);
        }
        // The map of addresses over them, at each end and just inside.
        whereat::AddressMap map(sequences, rows);
        for (const whereat::LineSequence &sequence : sequences) {
            for (std::uint64_t address : {sequence.low, sequence.high - 1, sequence.high}) {
                map.find(address);
            }
        }
    }
    return 0;
}
