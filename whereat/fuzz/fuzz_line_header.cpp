// libFuzzer target: the reader of DWARF 5 line table headers, on arbitrary
// bytes in both byte orders.
#include "linefile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  whereat::entry_one_differs(bytes, 0, false);
  whereat::entry_one_differs(bytes, 0, true);
  if (size > 4) {
    whereat::entry_one_differs(bytes, data[0], false);
  }
  return 0;
}
