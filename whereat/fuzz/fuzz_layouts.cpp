// libFuzzer target: the layouts whose DWARF lies in more than one file, a
// program with dwz's alternate file (.gnu_debugaltlink, .debug_sup) and a
// program with split DWARF (a .dwo file, a .dwp package), translated with
// -i so that the readers of the other files are reached.
//
// Those files are found by name beside the program, which a memory file
// has not, so the input is split into four files written to a scratch
// directory: the program, its alternate file, a .dwo file and a package,
// each but the last after a 4-byte little-endian length; the last takes
// the rest. The seeds' programs name exactly these files: the alternate
// file "prog.alt", the .dwo file "split.dwo" (with a compilation directory
// that does not exist, so it is looked for beside the program) and the
// package "prog.dwp".
#include "whereat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

void quiet(const char *, va_list) {}

constexpr std::array<const char *, 4> file_names = {"prog", "prog.alt", "split.dwo", "prog.dwp"};

std::string scratch_directory;

void remove_scratch()
{
    for (const char *name : file_names) {
        unlink((scratch_directory + "/" + name).c_str());
    }
    rmdir(scratch_directory.c_str());
}

struct Setup {
    Setup()
    {
        bfd_init();
        bfd_set_error_handler(quiet);
        // Nothing is fetched: a damaged build id must not reach a server.
        unsetenv("DEBUGINFOD_URLS");
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/whereat-fuzz-layouts.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("whereat_fuzz_layouts: mkdtemp");
            std::abort();
        }
        scratch_directory = pattern;
        // Should it fail, only the directory is left behind.
        (void)std::atexit(remove_scratch);
        sink = std::fopen("/dev/null", "w");
    }
    std::FILE *sink = nullptr;
};

// whereat says once per file what it cannot find or read; for every input
// that would flood the fuzzer's log. Its messages go through stdio's
// stderr, which is pointed at the sink for the run of one input; the
// sanitizers' reports and libFuzzer's own write to the descriptor they
// captured at start-up, and still reach it.
class QuietStderr {
public:
    explicit QuietStderr(std::FILE *sink) : saved_(stderr) { stderr = sink; }
    ~QuietStderr() { stderr = saved_; }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    std::FILE *saved_;
};

// The input's four files; an empty one is left out.
std::array<std::span<const uint8_t>, 4> split_input(std::span<const uint8_t> rest)
{
    std::array<std::span<const uint8_t>, 4> parts;
    for (std::size_t part = 0; part + 1 < parts.size(); ++part) {
        std::uint32_t length = 0;
        if (rest.size() < sizeof length) {
            return parts;
        }
        std::memcpy(&length, rest.data(), sizeof length);
        rest = rest.subspan(sizeof length);
        parts[part] = rest.first(std::min<std::size_t>(length, rest.size()));
        rest = rest.subspan(parts[part].size());
    }
    parts.back() = rest;
    return parts;
}

bool write_file(const std::string &path, std::span<const uint8_t> contents)
{
    unlink(path.c_str());
    if (contents.empty()) {
        return true;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool written =
        write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    close(fd);
    return written;
}

std::vector<bfd_vma> probe_addresses(bfd *file)
{
    std::vector<bfd_vma> addresses{0};
    for (asection *section = file->sections; section != nullptr && addresses.size() < 64;
         section = section->next) {
        if ((bfd_section_flags(section) & SEC_CODE) == 0) {
            continue;
        }
        bfd_vma start = bfd_section_vma(section);
        bfd_vma length = bfd_section_size(section);
        for (bfd_vma step = 0; step < 8; ++step) {
            addresses.push_back(start + length * step / 8);
        }
        addresses.push_back(start + length);
    }
    return addresses;
}

void translate(const std::string &program, std::FILE *sink)
{
    whereat::OpenedFile opened = whereat::open_object(program.c_str(), nullptr);
    if (opened.status != whereat::OpenStatus::ok) {
        return;
    }
    bfd *file = opened.file.get();
    auto symbols = whereat::load_symbols(file);
    if (!symbols) {
        return;
    }
    whereat::Settings settings;
    settings.opt_functions = true;
    settings.opt_demangle = true;
    settings.opt_inlines = true;
    whereat::Translator translator(file, symbols->get(), settings);
    for (bfd_vma address : probe_addresses(file)) {
        std::string answer = translator.answer(translator.lookup(address));
        std::fputs(answer.c_str(), sink);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    auto parts = split_input(std::span<const uint8_t>(data, size));
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (!write_file(scratch_directory + "/" + file_names[part], parts[part])) {
            return 0;
        }
    }
    if (!parts.front().empty()) {
        QuietStderr quiet(setup.sink);
        translate(scratch_directory + "/" + file_names.front(), setup.sink);
    }
    return 0;
}
