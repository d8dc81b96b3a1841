// libFuzzer target: opening an arbitrary file as an object file and
// translating addresses in and around each of its sections.
#include "whereat.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Swallows libbfd's error messages, which damaged input would otherwise print on run after run.
void quiet(const char *, va_list) {}

struct Setup {
    Setup()
    {
        bfd_init();
        bfd_set_error_handler(quiet);
        sink = std::fopen("/dev/null", "w");
    }
    std::FILE *sink = nullptr;
};

std::vector<bfd_vma> probe_addresses(bfd *file, const uint8_t *data, size_t size)
{
    std::vector<bfd_vma> addresses{0};
    // The limit is tested before four addresses are added, so the list, starting at one, stops at
    // 65 after 16 sections.
    for (asection *section = file->sections; section != nullptr && addresses.size() < 64;
         section = section->next) {
        bfd_vma start = bfd_section_vma(section);
        bfd_vma length = bfd_section_size(section);
        // For a start of 0x1000 and length 0x20: 0x1000, 0x1010, 0x101f and 0x1020, the last just
        // past the end. An empty section gives start - 1, which wraps round at zero.
        addresses.insert(addresses.end(),
                         {start, start + length / 2, start + length - 1, start + length});
    }
    // A few addresses taken from the input itself, so that the fuzzer can aim.
    for (size_t at = 0; at + sizeof(uint32_t) <= size && at < 64; at += 16) {
        uint32_t value = 0;
        std::memcpy(&value, data + at, sizeof value);
        addresses.push_back(value);
    }
    return addresses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built on the first input only; later runs share the sink.
    static Setup setup;
    int fd = memfd_create("whereat-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // A short write counts as failure; empty input passes, as 0 equals 0.
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    // Opening this path gives a fresh file offset at 0, whatever the write left in fd, but works
    // only while fd stays open.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    whereat::OpenedFile opened = whereat::open_object(path.c_str(), nullptr);
    if (opened.status == whereat::OpenStatus::ok) {
        bfd *file = opened.file.get();
        if (auto symbols = whereat::load_symbols(file)) {
            whereat::Settings settings;
            settings.opt_functions = true;
            settings.opt_demangle = true;
            // An odd input size turns this on, so both settings get exercised.
            settings.opt_basenames = (size & 1) != 0;
            settings.opt_inlines = true;
            whereat::Translator translator(file, symbols->get(), settings);
            for (bfd_vma address : probe_addresses(file, data, size)) {
                std::string answer = translator.answer(translator.lookup(address));
                std::fputs(answer.c_str(), setup.sink);
            }
        }
    }
    // The translator and symbols made from this bfd are already gone with their scopes.
    opened.file.reset();
    close(fd);
    return 0;
}
