// Recognition of the DWARF 5 line tables that libbfd misreads: those whose
// file entry 1 is not file entry 0.
#include "linefile.h"

#include <dwarf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct File {
  std::string name;
  std::uint8_t directory;
};

class HeaderBuilder {
 public:
  explicit HeaderBuilder(unsigned version = 5) : version_(version) {}

  // Builds a 32-bit little-endian line table header with inline names
  // (DW_FORM_string) and one-byte directory indices (DW_FORM_udata).
  std::vector<std::uint8_t> build(const std::vector<File>& files) const {
    std::vector<std::uint8_t> body;
    put(body, version_, 2);
    body.insert(body.end(), {8, 0});  // address size, segment selector size
    std::vector<std::uint8_t> rest;
    rest.insert(rest.end(), {1, 1, 1, 0xfb, 14, 13});  // up to opcode_base
    rest.insert(rest.end(), 12, 0);                   // standard opcode lengths
    rest.insert(rest.end(), {1, DW_LNCT_path, DW_FORM_string, 1});
    put_string(rest, "/build");
    rest.insert(rest.end(), {2, DW_LNCT_path, DW_FORM_string, DW_LNCT_directory_index, DW_FORM_udata});
    rest.push_back(static_cast<std::uint8_t>(files.size()));
    for (const File& file : files) {
      put_string(rest, file.name);
      rest.push_back(file.directory);
    }
    put(body, rest.size(), 4);  // header_length
    body.insert(body.end(), rest.begin(), rest.end());
    std::vector<std::uint8_t> table;
    put(table, body.size(), 4);  // unit_length
    table.insert(table.end(), body.begin(), body.end());
    return table;
  }

 private:
  static void put(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  static void put_string(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }

  unsigned version_;
};

bool differs(const std::vector<std::uint8_t>& table) {
  return whereat::entry_one_differs(table, 0, false);
}

TEST(LineHeader, SameFirstTwoEntriesIsReadRight) {
  EXPECT_FALSE(differs(HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}, {"util.h", 0}})));
}

TEST(LineHeader, IncludedFileFirstIsMisread) {
  EXPECT_TRUE(differs(HeaderBuilder().build({{"top.c", 0}, {"body.inc.c", 0}, {"top.c", 0}})));
}

TEST(LineHeader, SameNameInAnotherDirectoryIsMisread) {
  EXPECT_TRUE(differs(HeaderBuilder().build({{"dir/top.c", 0}, {"top.c", 1}})));
}

TEST(LineHeader, SingleEntryIsReadRight) {
  EXPECT_FALSE(differs(HeaderBuilder().build({{"top.c", 0}})));
}

TEST(LineHeader, EarlierVersionsAreReadRight) {
  EXPECT_FALSE(differs(HeaderBuilder(4).build({{"top.c", 0}, {"body.inc.c", 0}})));
}

TEST(LineHeader, UnreadableHeadersCountAsMisread) {
  std::vector<std::uint8_t> table = HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}});
  for (std::size_t cut = 0; cut < table.size(); ++cut) {
    std::vector<std::uint8_t> part(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(cut));
    // Cut inside the second entry or earlier: the entries cannot be compared.
    EXPECT_TRUE(differs(part)) << "cut at " << cut;
  }
  EXPECT_TRUE(whereat::entry_one_differs(table, table.size(), false));
}

TEST(LineHeader, UnknownFormCountsAsMisread) {
  std::vector<std::uint8_t> table = HeaderBuilder().build({{"top.c", 0}, {"top.c", 0}});
  // The directory entry format's form (DW_FORM_string) becomes one that a
  // line table header never uses.
  for (std::size_t i = 0; i + 2 < table.size(); ++i) {
    if (table[i] == 1 && table[i + 1] == DW_LNCT_path && table[i + 2] == DW_FORM_string) {
      table[i + 2] = DW_FORM_ref4;
      break;
    }
  }
  EXPECT_TRUE(differs(table));
}

TEST(LineHeader, EntriesWithoutFieldsDoNotRunOn) {
  // No directory entry format, and a directory count of 2^63.
  std::vector<std::uint8_t> table{0x40, 0, 0, 0, 5, 0, 8, 0, 0x30, 0, 0, 0, 1, 1, 1, 0xfb, 14, 1, 0,
                                  0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  table.resize(0x44, 0);
  EXPECT_TRUE(differs(table));
}

}  // namespace
