// Baseline for the whereat benchmark: the least a translator must do.
// Opens the file, loads the symbols and, for each address on standard input,
// asks libbfd for the nearest line in the section holding the address, and
// writes and flushes the library's answer, as whereat must.
#include <bfd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s file < addresses\n", argv[0]);
        return 2;
    }
    bfd_init();
    bfd *file = bfd_openr(argv[1], nullptr);
    char **matching = nullptr;
    if (file == nullptr || !bfd_check_format_matches(file, bfd_object, &matching)) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], bfd_errmsg(bfd_get_error()));
        return 1;
    }
    long size = bfd_get_symtab_upper_bound(file);
    auto **symbols = static_cast<asymbol **>(std::malloc(size > 0 ? size : sizeof(asymbol *)));
    if (size < 0 || bfd_canonicalize_symtab(file, symbols) < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], bfd_errmsg(bfd_get_error()));
        return 1;
    }
    char line[100];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        bfd_vma address = bfd_scan_vma(line, nullptr, 16);
        const char *filename = nullptr;
        const char *function = nullptr;
        unsigned int number = 0;
        bool found = false;
        for (asection *s = file->sections; s != nullptr && !found; s = s->next) {
            bfd_vma start = bfd_section_vma(s);
            if ((bfd_section_flags(s) & SEC_ALLOC) != 0 && address >= start &&
                address - start < bfd_section_size(s)) {
                found = bfd_find_nearest_line(file, s, symbols, address - start, &filename,
                                              &function, &number);
            }
        }
        if (found) {
            std::printf("%s\n%s:%u\n", function ? function : "??", filename ? filename : "??",
                        number);
        } else {
            std::printf("??\n??:0\n");
        }
        if (std::fflush(stdout) != 0) {
            return 1;
        }
    }
    std::free(symbols);
    bfd_close(file);
    return 0;
}
