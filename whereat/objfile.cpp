// Opening and recognising the input file, and loading its symbol table.
#include "whereat.h"

#include <libiberty.h>

#include <algorithm>

namespace whereat {

namespace {

std::vector<std::string> take_matching(char **matching)
{
    std::vector<std::string> names;
    if (matching == nullptr) {
        return names;
    }
    for (char **p = matching; *p != nullptr; ++p) {
        names.emplace_back(*p);
    }
    std::free(matching);
    return names;
}

}  // namespace

OpenedFile open_object(const char *name, const char *target)
{
    OpenedFile result;
    result.file.reset(bfd_openr(name, target));
    if (!result.file) {
        result.error = LibraryError{};
        result.status = OpenStatus::cannot_open;
        return result;
    }
    bfd *file = result.file.get();
    // Without this the library reads compressed debugging sections (as
    // written by objcopy or ld --compress-debug-sections) as if they had no
    // line information.
    file->flags |= BFD_DECOMPRESS;
    if (bfd_check_format(file, bfd_archive)) {
        result.status = OpenStatus::archive;
        return result;
    }
    char **matching = nullptr;
    if (!bfd_check_format_matches(file, bfd_object, &matching)) {
        result.error = LibraryError{};
        result.status = OpenStatus::not_recognised;
        // Released whatever the error; only an ambiguous file has candidates.
        std::vector<std::string> candidates = take_matching(matching);
        if (result.error.code == bfd_error_file_ambiguously_recognized) {
            result.matching = std::move(candidates);
        }
        return result;
    }
    result.status = OpenStatus::ok;
    return result;
}

std::optional<SymbolTable> load_symbols(bfd *file)
{
    if ((bfd_get_file_flags(file) & HAS_SYMS) == 0) {
        return SymbolTable{};
    }
    long size = bfd_get_symtab_upper_bound(file);
    if (size < 0) {
        return std::nullopt;
    }
    // The library writes a terminating null pointer even for an empty table.
    auto bytes = std::max<std::size_t>(static_cast<std::size_t>(size), sizeof(asymbol *));
    SymbolTable table(static_cast<asymbol **>(xmalloc(bytes)));
    if (bfd_canonicalize_symtab(file, table.get()) < 0) {
        return std::nullopt;
    }
    return table;
}

}  // namespace whereat
