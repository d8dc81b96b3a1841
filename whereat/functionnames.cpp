// The function name of an answer given from whereat's own tables.
#include "functionnames.h"

#include <dwarf.h>

#include <algorithm>

namespace whereat {

namespace {

// Symbols that may name code: functions and symbols without a type (the
// labels of assembly), defined in a section of the file.
bool names_code(const asymbol *symbol)
{
    constexpr flagword excluded = BSF_SECTION_SYM | BSF_FILE | BSF_OBJECT | BSF_DEBUGGING |
                                  BSF_WARNING | BSF_INDIRECT | BSF_THREAD_LOCAL;
    if ((symbol->flags & excluded) != 0 || symbol->section == nullptr ||
        bfd_is_und_section(symbol->section) || bfd_is_com_section(symbol->section) ||
        bfd_is_abs_section(symbol->section)) {
        return false;
    }
    return symbol->name != nullptr && *symbol->name != '\0';
}

// Languages whose linkage names are their names: C, and assembly.
bool unmangled(std::uint64_t language)
{
    switch (language) {
    case DW_LANG_C89:
    case DW_LANG_C:
    case DW_LANG_C99:
    case DW_LANG_C11:
    case 0x2c:                    // DW_LANG_C17, which this dwarf.h lacks
    case DW_LANG_Mips_Assembler:  // what the assembler says of its units
        return true;
    default:
        return false;
    }
}

}  // namespace

FunctionNames::FunctionNames(asymbol **symbols)
{
    const char *file = nullptr;
    for (asymbol **at = symbols; at != nullptr && *at != nullptr; ++at) {
        if (((*at)->flags & BSF_FILE) != 0) {
            file = bfd_asymbol_name(*at);
            continue;
        }
        bool local = ((*at)->flags & BSF_LOCAL) != 0;
        if (names_code(*at)) {
            symbols_[bfd_section_name((*at)->section)].push_back(
                {bfd_asymbol_value(*at), bfd_asymbol_name(*at), local ? file : nullptr, local});
        }
    }
    for (auto &[section, symbols] : symbols_) {
        std::stable_sort(symbols.begin(), symbols.end(),
                         [](const Symbol &a, const Symbol &b) { return a.address < b.address; });
    }
}

const FunctionNames::Symbol *FunctionNames::nearest_symbol(std::uint64_t address,
                                                           std::string_view section) const
{
    auto in_section = symbols_.find(section);
    if (in_section == symbols_.end()) {
        return nullptr;
    }
    const std::vector<Symbol> &symbols = in_section->second;
    auto after = std::upper_bound(symbols.begin(), symbols.end(), address,
                                  [](std::uint64_t a, const Symbol &s) { return a < s.address; });
    if (after == symbols.begin()) {
        return nullptr;
    }
    std::uint64_t at = (after - 1)->address;
    auto first = std::lower_bound(symbols.begin(), after, at,
                                  [](const Symbol &s, std::uint64_t a) { return s.address < a; });
    return &*first;
}

FunctionNames::Choice FunctionNames::choose(std::uint64_t address, std::string_view section,
                                            const std::optional<FunctionEntry> &function)
{
    const Symbol *symbol = nearest_symbol(address, section);
    if (!function) {
        return symbol != nullptr ? Choice{symbol->name, symbol->file} : Choice{};
    }
    if (function->linkage && !function->linkage->empty()) {
        // Not null-terminated in place: settled once, kept.
        auto [at, added] = settled_.try_emplace(function->key, *function->linkage);
        return {at->second.c_str()};
    }
    if (function->name && unmangled(function->language)) {
        // In C a function's name is its linkage name.
        return {settled_.try_emplace(function->key, *function->name).first->second.c_str()};
    }
    if (auto settled = settled_.find(function->key); settled != settled_.end()) {
        return {settled->second.c_str()};
    }
    std::string_view own = function->name.value_or(std::string_view());
    if (symbol == nullptr) {
        return {settled_.try_emplace(function->key, own).first->second.c_str()};
    }
    // The symbol names this lookup; from the next on, the symbol if it
    // starts the function, else the function's own name.
    bool starts = symbol->address == function->low;
    settled_.try_emplace(function->key, starts ? std::string_view(symbol->name) : own);
    return {symbol->name, symbol->file};
}

}  // namespace whereat
