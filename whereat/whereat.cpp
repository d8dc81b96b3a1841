// whereat: start-up, options, the usage and version texts, diagnostics,
// and the run over one input file.
#include "whereat.h"
#include "debugfile.h"

#include <getopt.h>
#include <libiberty.h>

#include <cstdarg>
#include <cstring>
#include <strings.h>

#ifndef WHEREAT_DEFAULT_TARGET
#error "WHEREAT_DEFAULT_TARGET must name the library's target for this machine"
#endif
#ifndef WHEREAT_BUG_CONTACT
// Used only when the build defines no contact of its own.
#define WHEREAT_BUG_CONTACT "the Tessel issue tracker"
#endif

namespace {

constexpr const char *program_name = "whereat";
constexpr const char *program_version = "2.9.1";
constexpr const char *default_target = WHEREAT_DEFAULT_TARGET;
constexpr const char *bug_contact = WHEREAT_BUG_CONTACT;

// Prefix of the diagnostics. main replaces it with argv[0] when there is one, so it must be set
// before anything can fail.
const char *invoked_name = program_name;

// --lang has no short form.
constexpr int lang_option = 256;

// The short letters serve as return values, so both spellings of an option reach the same case in
// parse_options. getopt_long finds the end by the all-null entry, which the size of 10 includes.
constexpr std::array<option, 10> long_options{{
    {"basenames", no_argument, nullptr, 's'},
    {"demangle", no_argument, nullptr, 'C'},
    {"exe", required_argument, nullptr, 'e'},
    {"functions", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'H'},
    {"inlines", no_argument, nullptr, 'i'},
    {"lang", required_argument, nullptr, lang_option},
    {"target", required_argument, nullptr, 'b'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
}};

// The default argument is built at each call and captures the library's error and errno at that
// moment. Omit it only directly after the failing call; otherwise pass an error saved earlier.
void report_bfd_error(const char *text, const whereat::LibraryError &error = {})
{
    // Fetched before any output, since fprintf may change errno.
    const char *message = error.message();
    if (text != nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", invoked_name, text, message);
    } else {
        std::fprintf(stderr, "%s: %s\n", invoked_name, message);
    }
}

[[noreturn]] void die_bfd_error(const char *text, const whereat::LibraryError &error = {})
{
    report_bfd_error(text, error);
    xexit(1);
}

// printf-style, as the diagnostics of the library's users are.
// NOLINTNEXTLINE(cert-dcl50-cpp)
[[noreturn, gnu::format(printf, 1, 2)]] void die(const char *format, ...)
{
    std::fprintf(stderr, "%s: ", invoked_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    xexit(1);
}

void list_targets(std::FILE *stream)
{
    std::fprintf(stream, "%s: supported targets:", invoked_name);
    // Debian's shared library does not export bfd_target_vector; this is the
    // same list in the same order.
    std::unique_ptr<const char *[], whereat::FreeDeleter> names(bfd_target_list());
    // Only the array is freed, not the names it points to. A null list prints just the heading.
    for (const char **name = names.get(); name != nullptr && *name != nullptr; ++name) {
        std::fprintf(stream, " %s", *name);
    }
    std::fputc('\n', stream);
}

// Status 0 is requested help and adds the contact line; any other status leaves it out.
[[noreturn]] void usage(std::FILE *stream, int status)
{
    std::fprintf(stream,
                 "Usage: %s [-CfisHV] [-b bfdname] [--target=bfdname]\n"
                 "       [-e executable] [--exe=executable] [--demangle] [--lang=language]\n"
                 "       [--basenames] [--functions] [--inlines] [addr addr ...]\n",
                 invoked_name);
    list_targets(stream);
    if (status == 0) {
        std::fprintf(stream, "Report bugs to %s.\n", bug_contact);
    }
    // The status stays the one the option asks for.
    static_cast<void>(std::fflush(stream));
    xexit(status);
}

[[noreturn]] void version()
{
    std::printf("Tessel %s %s\n", program_name, program_version);
    std::printf("Copyright (C) 2026 The Tessel developers.\n");
    std::printf("This program is free software; you may redistribute it under the terms of\n"
                "the GNU General Public License version 3 or (at your option) any later version.\n"
                "This program has absolutely no warranty.\n");
    static_cast<void>(std::fflush(stdout));
    xexit(0);
}

void set_default_target()
{
    if (bfd_set_default_target(default_target)) {
        return;
    }
    // Captured before xmalloc and snprintf, which could disturb errno.
    whereat::LibraryError error;
    constexpr std::string_view lead = "can't set BFD default target to `";
    // The 2 covers the closing quote and the terminating null. A 12-character target needs 33 + 12
    // + 2 = 47 bytes.
    std::size_t size = lead.size() + std::strlen(default_target) + 2;
    auto *text = static_cast<char *>(xmalloc(size));
    std::snprintf(text, size, "%s%s'", lead.data(), default_target);
    die_bfd_error(text, error);
}

// The settings keep pointers into argv rather than copies, and a repeated -b or -e replaces the
// earlier value.
whereat::Settings parse_options(int argc, char **argv)
{
    whereat::Settings settings;
    int c = 0;
    while ((c = getopt_long(argc, argv, "b:Ce:sfiHV", long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'b':
            settings.target_name = optarg;
            break;
        case 'C':
            settings.opt_demangle = true;
            break;
        case 'e':
            settings.exe_name = optarg;
            break;
        case 'f':
            settings.opt_functions = true;
            break;
        case 's':
            settings.opt_basenames = true;
            break;
        case 'i':
            settings.opt_inlines = true;
            break;
        case 'H':
            // No break is needed: usage and version end the program, so options after them are not
            // read.
            usage(stdout, 0);
        case 'V':
            version();
        case lang_option:
            // Case is ignored. The GNAT style replaces the default flags instead of adding to
            // them, and demangling still needs -C; other languages leave the style as it was.
            if (strcasecmp(optarg, "adalang") == 0) {
                settings.demangle_style = DMGL_GNAT;
            }
            break;
        default:
            usage(stderr, 1);
        }
    }
    // What getopt_long left over is the addresses. An empty span makes AddressSource read standard
    // input.
    settings.pending_args = std::span<char *const>(argv + optind, argv + argc);
    return settings;
}

void check_written()
{
    // The flush reports a failure in what is still buffered; ferror also catches one from an
    // earlier write.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        die("write error on standard output: %s", std::strerror(errno));
    }
}

void translate_file(const whereat::Settings &settings)
{
    whereat::OpenedFile opened = whereat::open_object(settings.exe_name, settings.target_name);
    switch (opened.status) {
    case whereat::OpenStatus::ok:
        break;
    case whereat::OpenStatus::cannot_open:
        die_bfd_error(settings.exe_name, opened.error);
    case whereat::OpenStatus::archive:
        // Being an archive is not a library failure, so no library message is printed.
        die("%s: can not get addresses from archive", settings.exe_name);
    case whereat::OpenStatus::not_recognised:
        // The file handle is still held in this case and supplies the name. The error is the one
        // saved in open_object, not the library's current state.
        report_bfd_error(bfd_get_filename(opened.file.get()), opened.error);
        if (opened.error.code == bfd_error_file_ambiguously_recognized) {
            std::fprintf(stderr, "%s: Matching formats:", invoked_name);
            for (const std::string &name : opened.matching) {
                std::fprintf(stderr, " %s", name.c_str());
            }
            std::fputc('\n', stderr);
        }
        xexit(1);
    }
    bfd *file = opened.file.get();
    std::optional<whereat::SymbolTable> symbols = whereat::load_symbols(file);
    // Only nullopt is fatal; a file without symbols gives an empty table and goes on.
    if (!symbols) {
        die_bfd_error(bfd_get_filename(file));
    }
    // The translator borrows the file, the symbol table and the settings. Declared after opened
    // and symbols, it is destroyed before them.
    whereat::Translator translator(file, symbols->get(), settings);
    whereat::AddressSource source(settings.pending_args, stdin);
    // False means a write failed, so check_written gets to report it and exit with status 1.
    if (!whereat::resolve_addresses(translator, source, stdout)) {
        check_written();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] != nullptr) {
        invoked_name = argv[0];
    }
    xmalloc_set_program_name(invoked_name);
    bfd_set_error_program_name(invoked_name);
    whereat::set_diagnostic_name(invoked_name);
    // Must come before the other work with the library, including the default target and the
    // target list that usage prints.
    bfd_init();
    whereat::quiet_library_dwarf_complaints();
    set_default_target();
    whereat::Settings settings = parse_options(argc, argv);
    translate_file(settings);
    // Output may still be buffered here, so a full disk can show up only now; checking before
    // xexit(0) turns that into a failing status.
    check_written();
    xexit(0);
}
