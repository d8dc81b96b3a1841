// Translation of addresses into function, file and line.
#include "functionnames.h"
#include "sourcelines.h"
#include "whereat.h"

#include <poll.h>

#include <algorithm>
#include <charconv>

namespace whereat {

namespace {

// Printed where the library knows the function but not the source file
// (a file without line information): the same mark as for no hit at all.
constexpr const char *unknown_name = "??";

// Asks the library for the line at the query's address in a section that
// holds it.
void probe_section(bfd *file, asection *section, asymbol **symbols, Query &query)
{
    query.found =
        bfd_find_nearest_line(file, section, symbols, query.address - bfd_section_vma(section),
                              &query.filename, &query.functionname, &query.line);
}

// Appends the function line of an answer.
void append_function(std::string &text, const char *name, const Settings &settings)
{
    if (name == nullptr || *name == '\0') {
        text += unknown_name;
    } else if (settings.opt_demangle) {
        std::unique_ptr<char, FreeDeleter> demangled(cplus_demangle(name, settings.demangle_style));
        text += demangled ? demangled.get() : name;
    } else {
        text += name;
    }
    text += '\n';
}

std::string_view file_text(const char *name, const Settings &settings)
{
    // The library answers functions that it found without a line with an
    // empty name.
    if (name == nullptr || *name == '\0') {
        return unknown_name;
    }
    std::string_view text(name);
    if (settings.opt_basenames) {
        if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
            text.remove_prefix(slash + 1);
        }
    }
    return text;
}

// The most bytes that one instruction may take in a line program: 1 for
// most machines, 2 or 4 for fixed-size instruction sets.
constexpr std::uint64_t max_instruction_length = 16;

// The longest allocated section: no sequence of a line table covers more.
std::uint64_t longest_section(bfd *file)
{
    std::uint64_t longest = 0;
    for (asection *section = file->sections; section != nullptr; section = section->next) {
        if ((bfd_section_flags(section) & SEC_ALLOC) != 0) {
            longest = std::max<std::uint64_t>(longest, bfd_section_size(section));
        }
    }
    return longest;
}

// Whether a line table is one that libbfd's own reader may be given:
// damaged ones (sequences that wrap or cover the address space, huge
// instruction lengths, an address size that is not the file's) make it
// grow past gigabytes.
bool plain_line_table(std::span<const std::uint8_t> table, bool big_endian,
                      std::uint64_t address_size, std::uint64_t longest)
{
    std::optional<LineProgram> program = read_line_program(table, big_endian);
    if (!program || program->min_instruction_length > max_instruction_length ||
        (program->version >= 5 && program->address_size != address_size)) {
        return false;
    }
    LineProgramShape shape = line_program_shape(*program);
    return shape.followed && !shape.wraps && shape.widest <= longest;
}

// Whether libbfd's nearest-line lookup may read the DWARF of a file that
// whereat does not answer for itself (an object file, a format other than
// ELF): only when whereat's own readers find nothing in it that would make
// the library crash or blow up. Otherwise the file is answered from its
// symbols alone, as the library answers where it has no line.
bool library_may_read(bfd *file)
{
    std::unique_ptr<DebugFile> debug = DebugFile::open(file);
    if (!debug) {
        return true;
    }
    bool big_endian = debug->big_endian();
    if (!plain_abbreviations(debug->section(".debug_abbrev"), big_endian)) {
        return false;
    }
    std::span<const std::uint8_t> lines = debug->section(".debug_line");
    std::uint64_t address_size = bfd_arch_bits_per_address(file) / 8;
    std::uint64_t longest = longest_section(file);
    std::uint64_t offset = 0;
    while (offset < lines.size()) {
        auto rest = lines.subspan(static_cast<std::size_t>(offset));
        auto extent = line_table_extent(rest, big_endian);
        if (!extent || extent->table == 0 || extent->table > rest.size() ||
            !plain_line_table(rest.first(static_cast<std::size_t>(extent->table)), big_endian,
                              address_size, longest)) {
            return false;
        }
        offset += extent->table;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> AddressSource::next()
{
    if (!operands_.empty()) {
        if (used_ == operands_.size()) {
            return std::nullopt;
        }
        return std::string_view(operands_[used_++]);
    }
    if (std::fgets(buffer_.data(), static_cast<int>(buffer_.size()), input_) == nullptr) {
        return std::nullopt;
    }
    return std::string_view(buffer_.data());
}

bool AddressSource::pending() const
{
    if (!operands_.empty()) {
        return used_ < operands_.size();
    }
    // What stdio has read ahead (glibc's read pointers), then the descriptor.
    if (input_->_IO_read_ptr < input_->_IO_read_end) {
        return true;
    }
    int fd = fileno(input_);
    if (fd < 0) {
        return false;
    }
    pollfd ready{fd, POLLIN, 0};
    // End of input and errors count as waiting: the next read returns at once.
    return poll(&ready, 1, 0) > 0;
}

namespace {

void append_location(std::string &text, const char *file, unsigned int line,
                     const Settings &settings)
{
    text += file_text(file, settings);
    std::array<char, 16> digits{};
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), line);
    text += ':';
    text.append(digits.data(), end);
    text += '\n';
}

}  // namespace

void append_answer(std::string &text, const Query &query, const Settings &settings)
{
    if (!query.found) {
        if (settings.opt_functions) {
            text += "??\n";
        }
        text += "??:0\n";
        return;
    }
    if (settings.opt_functions) {
        append_function(text, query.functionname, settings);
    }
    append_location(text, query.filename, query.line, settings);
    for (const InlineCaller &caller : query.callers) {
        if (settings.opt_functions) {
            append_function(text, caller.function.c_str(), settings);
        }
        append_location(text, caller.file.c_str(), caller.line, settings);
    }
}

std::string format_answer(const Query &query, const Settings &settings)
{
    std::string text;
    append_answer(text, query, settings);
    return text;
}

Translator::Translator(bfd *file, asymbol **symbols, const Settings &settings)
    : file_(file), symbols_(symbols), settings_(settings),
      source_lines_(SourceLines::open(file, settings.opt_inlines))
{
    // The sections that can hold an address, in the file's order, as
    // bfd_map_over_sections would pass them: one short array to go through
    // for each address, where the section list is spread over memory.
    for (asection *section = file->sections; section != nullptr; section = section->next) {
        if ((bfd_section_flags(section) & SEC_ALLOC) != 0) {
            allocated_.push_back({bfd_section_vma(section), bfd_section_size(section), section});
        }
    }
    if (source_lines_) {
        // Functions are named from the symbols of the file that holds the
        // DWARF, as the library names them.
        asymbol **naming = symbols;
        const DebugFile &debug = source_lines_->debug_file();
        if (debug.detached()) {
            if (auto loaded = load_symbols(debug.holder())) {
                debug_symbols_ = std::move(*loaded);
            }
            naming = debug_symbols_.get();
        }
        function_names_ = std::make_unique<FunctionNames>(naming);
    } else if (!SourceLines::reads(file) && !library_may_read(file)) {
        // DWARF that the library must not be given: symbols alone. A file
        // that SourceLines reads but found no DWARF for is not looked at
        // again: that would ask the debuginfod servers a second time.
        function_names_ = std::make_unique<FunctionNames>(symbols);
    }
}

Translator::~Translator() = default;

Query Translator::lookup(bfd_vma address)
{
    Query query;
    query.address = address;
    // Left at the hit: the sections after it (dozens in a shared library)
    // would only be looked at and passed over. Only a section that holds
    // the address may answer: an earlier one that merely starts below it
    // would answer from its own last function.
    for (const AllocatedSection &allocated : allocated_) {
        if (address >= allocated.start && address - allocated.start < allocated.size) {
            if (source_lines_) {
                answer_from_tables(allocated, query);
            } else if (function_names_) {
                answer_from_symbols(allocated, query);
            } else {
                probe_section(file_, allocated.section, symbols_, query);
            }
            if (query.found) {
                break;
            }
        }
    }
    return query;
}

void Translator::answer_from_symbols(const AllocatedSection &allocated, Query &query)
{
    FunctionNames::Choice named =
        function_names_->choose(query.address, bfd_section_name(allocated.section), std::nullopt);
    query.found = named.name != nullptr;
    query.functionname = named.name;
    query.filename = named.file;
}

// The answer from whereat's own tables: the line table's file and line,
// the function as the library would name it; where no line table covers
// the address, the symbol before it with no file or line, as the library
// answers there.
void Translator::answer_from_tables(const AllocatedSection &allocated, Query &query)
{
    std::optional<SourceLine> found = source_lines_->at(query.address, settings_.opt_functions);
    FunctionNames::Choice named;
    if (settings_.opt_functions || !found) {
        named = function_names_->choose(query.address, bfd_section_name(allocated.section),
                                        found ? found->function : std::nullopt);
    }
    query.functionname = named.name;
    if (!found) {
        query.found = named.name != nullptr;
        query.filename = named.file;
        return;
    }
    query.found = true;
    query.filename = found->file;
    query.line = found->line;
    if (found->inlined_function) {
        // The inlined function by its DWARF name: the nearest symbol that
        // the library would name is the function it was inlined into.
        inlined_function_ = std::move(*found->inlined_function);
        query.functionname = inlined_function_.c_str();
        query.callers = std::move(found->callers);
    }
}

std::string Translator::answer(const Query &query) const { return format_answer(query, settings_); }

void Translator::append_answer(std::string &text, const Query &query) const
{
    whereat::append_answer(text, query, settings_);
}

bool resolve_addresses(Translator &translator, AddressSource &source, std::FILE *out)
{
    // One buffer for every answer: no allocation per address.
    std::string answer;
    while (auto text = source.next()) {
        // The text is null-terminated: an operand, or the read buffer.
        Query query = translator.lookup(bfd_scan_vma(text->data(), nullptr, 16));
        answer.clear();
        translator.append_answer(answer, query);
        if (std::fwrite(answer.data(), 1, answer.size(), out) != answer.size()) {
            return false;
        }
        if (!source.pending() && std::fflush(out) != 0) {
            return false;
        }
    }
    return std::fflush(out) == 0;
}

}  // namespace whereat
