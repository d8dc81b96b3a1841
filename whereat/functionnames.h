// The function name of an answer that whereat gives from its own tables:
// the name that libbfd's nearest-line lookup would give, from the
// innermost DWARF function at the address and the symbol table.
#pragma once

#include "dwarfinfo.h"
#include "whereat.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace whereat {

class FunctionNames {
public:
    // `symbols`: the null-terminated symbol table that names functions
    // (that of the file holding the DWARF), or null.
    explicit FunctionNames(asymbol **symbols);

    struct Choice {
        const char *name = nullptr;  // null when neither the DWARF nor a symbol names one
        const char *file = nullptr;  // of the symbol that gave the name, if local
    };
    // The name for `address`, in the section that starts at
    // `section_start`.
    Choice choose(std::uint64_t address, std::uint64_t section_start,
                  const std::optional<FunctionEntry> &function);

    // The symbol that names code at `address`: of the symbols at the
    // greatest address not above it (and not below `section_start`), the
    // first in the table's order; null when there is none.
    struct Symbol {
        std::uint64_t address;
        const char *name;
        const char *file;  // of a local symbol: the file symbol before it
        bool local;
    };
    const Symbol *nearest_symbol(std::uint64_t address, std::uint64_t section_start) const;

private:
    std::vector<Symbol> symbols_;  // by address, ties in the table's order
    // By function entry: the name that it answers with from the second
    // lookup on (libbfd settles a function's name at its first lookup).
    std::unordered_map<std::uint64_t, std::string> settled_;
};

}  // namespace whereat
