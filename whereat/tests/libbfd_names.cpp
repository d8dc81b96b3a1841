// Test oracle: libbfd's own answer for each address on standard input, as
// a translator that hands every lookup to the library would write it: the
// function name (or ??), then the file and line. The tests compare
// whereat's function names with it.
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
    if (file == nullptr) {
        return 1;
    }
    file->flags |= BFD_DECOMPRESS;
    if (!bfd_check_format(file, bfd_object)) {
        return 1;
    }
    asymbol **symbols = nullptr;
    if ((bfd_get_file_flags(file) & HAS_SYMS) != 0) {
        long size = bfd_get_symtab_upper_bound(file);
        if (size < 0) {
            return 1;
        }
        symbols = static_cast<asymbol **>(std::malloc(size > 0 ? size : sizeof(asymbol *)));
        if (bfd_canonicalize_symtab(file, symbols) < 0) {
            return 1;
        }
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
            std::printf("%s\n%s:%u\n", function != nullptr && *function != '\0' ? function : "??",
                        filename != nullptr && *filename != '\0' ? filename : "??", number);
        } else {
            std::printf("??\n??:0\n");
        }
    }
    std::free(symbols);
    bfd_close(file);
    return 0;
}
