// The function name of an answer that whereat gives from its own tables:
// the name that libbfd's nearest-line lookup would give, from the
// innermost DWARF function at the address and the symbol table.
#pragma once

#include "dwarfinfo.h"
#include "whereat.h"

#include <cstdint>
#include <optional>
#include <string_view>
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
    // The name for `address`, in the section named `section`.
    Choice choose(std::uint64_t address, std::string_view section,
                  const std::optional<FunctionEntry> &function);

    // The symbol that names code at `address`: of the symbols at the
    // greatest address not above it in the section named `section`, the
    // first in the table's order; null when there is none.
    struct Symbol {
        std::uint64_t address;
        const char *name;
        const char *file;  // of a local symbol: the file symbol before it
        bool local;
    };
    const Symbol *nearest_symbol(std::uint64_t address, std::string_view section) const;

private:
    // By section name, then by address, ties in the table's order. (A
    // detached debug file's sections are the file's by name.)
    std::unordered_map<std::string_view, std::vector<Symbol>> symbols_;
    // By function entry: the name that it answers with from the second
    // lookup on (libbfd settles a function's name at its first lookup).
    struct KeyHash {
        std::size_t operator()(const FunctionEntry::Key &key) const
        {
            return std::hash<const void *>()(key.info) ^ std::hash<std::uint64_t>()(key.die);
        }
    };
    std::unordered_map<FunctionEntry::Key, std::string, KeyHash> settled_;
};

}  // namespace whereat
