// whereat: turns machine addresses into source file names and line numbers.
//
// One unit per file: whereat.cpp (start-up, options, texts, diagnostics),
// objfile.cpp (opening and recognising the input file, its symbols),
// translate.cpp (the input addresses, the lookup, the answers and their
// flushing), debugfile.cpp (where the DWARF lives: the file or its detached
// debug file), sourcelines.cpp (the file and line, and the inline chain,
// at an address), functionnames.cpp (the function name of an answer), linetable.cpp and
// dwarfinfo.cpp (readers of the DWARF line tables and of .debug_info), dwarfreader.h (their bounded
// reads).
#pragma once

#include <bfd.h>
#include <demangle.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace whereat {

// Program-wide settings, fixed before the first address is read.
struct Settings {
    const char *exe_name = "a.out";
    const char *target_name = nullptr;  // none: the library's default target
    bool opt_demangle = false;
    bool opt_functions = false;
    bool opt_basenames = false;
    bool opt_inlines = false;  // -i, an extension: the callers of inlined code too
    int demangle_style = DMGL_PARAMS | DMGL_ANSI;
    std::span<char *const> pending_args;
};

struct BfdCloser {
    void operator()(bfd *file) const { bfd_close(file); }
};
using BfdHandle = std::unique_ptr<bfd, BfdCloser>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using SymbolTable = std::unique_ptr<asymbol *[], FreeDeleter>;

// The library's error state, captured where a call failed: its message for
// bfd_error_system_call depends on errno, which later calls may change.
struct LibraryError {
    bfd_error_type code = bfd_get_error();
    int sys_errno = errno;

    const char *message() const
    {
        errno = sys_errno;
        return bfd_errmsg(code);
    }
};

// objfile.cpp: opening and recognising the input file, its symbol table.
enum class OpenStatus { ok, cannot_open, archive, not_recognised };

struct OpenedFile {
    OpenStatus status = OpenStatus::cannot_open;
    BfdHandle file;
    LibraryError error;
    std::vector<std::string> matching;  // candidate formats of an ambiguous file
};

OpenedFile open_object(const char *name, const char *target);

// Empty table when the file has no symbols; nullopt when the library
// cannot size or read it (its error state tells why).
std::optional<SymbolTable> load_symbols(bfd *file);

// translate.cpp: one answer per address.

// With -i, one function that inlined code was inlined into, and the call
// site in it.
struct InlineCaller {
    std::string function;  // empty when unknown
    std::string file;
    unsigned int line = 0;
};

// The names are valid until the next lookup.
struct Query {
    bfd_vma address = 0;
    bool found = false;
    const char *filename = nullptr;
    const char *functionname = nullptr;
    unsigned int line = 0;
    std::vector<InlineCaller> callers;  // innermost caller first
};

// Yields the address texts: the operands when there are any (standard
// input is then never read), else standard input in reads of at most 99
// characters, each read one address text.
class AddressSource {
public:
    AddressSource(std::span<char *const> operands, std::FILE *input)
        : operands_(operands), input_(input)
    {
    }
    std::optional<std::string_view> next();

    // Whether another address text can be had without waiting: operands
    // left, or input that stdio holds or that the descriptor would give.
    bool pending() const;

private:
    std::span<char *const> operands_;
    std::size_t used_ = 0;
    std::FILE *input_;
    std::array<char, 100> buffer_{};
};

class SourceLines;
class FunctionNames;

class Translator {
public:
    Translator(bfd *file, asymbol **symbols, const Settings &settings);
    ~Translator();
    Translator(const Translator &) = delete;
    Translator &operator=(const Translator &) = delete;

    Query lookup(bfd_vma address);
    std::string answer(const Query &query) const;
    void append_answer(std::string &text, const Query &query) const;

private:
    struct AllocatedSection {
        bfd_vma start;
        bfd_size_type size;
        asection *section;
    };

    void answer_from_tables(const AllocatedSection &allocated, Query &query);
    void answer_from_symbols(const AllocatedSection &allocated, Query &query);

    bfd *file_;
    asymbol **symbols_;
    const Settings &settings_;
    std::vector<AllocatedSection> allocated_;
    std::unique_ptr<SourceLines> source_lines_;
    SymbolTable debug_symbols_;  // of a detached debug file
    std::unique_ptr<FunctionNames> function_names_;
    std::string inlined_function_;
};

// Translates every address of `source` and writes each answer to `out`,
// flushed whenever no further address is waiting, so that a coprocess
// has every answer before it writes the next address, and a batch is
// written in full buffers. False when writing failed.
bool resolve_addresses(Translator &translator, AddressSource &source, std::FILE *out);

// The answer text for one query; pure, so that its forms can be tested.
std::string format_answer(const Query &query, const Settings &settings);
// The same, appended to `text`.
void append_answer(std::string &text, const Query &query, const Settings &settings);

}  // namespace whereat
