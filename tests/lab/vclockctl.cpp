// vclockctl: reads and sets a lab host's virtual clock through its state file.
#include "vclock_state.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char *USAGE =
    "usage: vclockctl COMMAND STATEFILE [ARG]\n"
    "  init STATE [OFFSET_US]  create or reset the state: offset, no slew, no drift,\n"
    "                          no frequency, no wtmp records\n"
    "  offset STATE            print the current offset from the real clock, in microseconds\n"
    "  pending STATE           print the slew still to be applied, in microseconds\n"
    "  set STATE OFFSET_US     set the offset, cancelling any pending slew\n"
    "  slew STATE DELTA_US     start a slew as adjtime would (500 us per second)\n"
    "  now STATE               print the host's virtual time, seconds.microseconds\n"
    "  drift STATE [PPM]       print or set the host's rate error in ppm (fractional,\n"
    "                          within +-500): its clock runs at 1 + PPM/10^6 of the real rate\n"
    "  frequency STATE         print the frequency set through ADJ_FREQUENCY, in ppm\n"
    "  wtmp STATE              print the recorded wtmp records, oldest first:\n"
    "                          SEC.USEC TYPE PID LINE USER HOST (tab-separated)\n";

int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

// Three tests are needed because strtoll signals failure in different ways: errno for a value out
// of range, end == text for an empty or non-numeric argument, *end for trailing characters. "-250"
// gives -250, while "1.5" is refused because parsing stops at the dot. out is written only on
// success.
bool parse_us(const char *text, int64_t &out)
{
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end)
        return false;
    out = v;
    return true;
}

// A drift in ppm, to the state's parts per 10^12, within the lab's bound.
bool parse_ppm(const char *text, int64_t &out)
{
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // The range test is written as a negation so that NaN, which strtod accepts and which fails
    // every comparison, is refused too.
    if (errno || end == text || *end || !(v >= -vclock::MAX_PPM && v <= vclock::MAX_PPM))
        return false;
    out = std::llround(v * vclock::DRIFT_PER_PPM);
    return true;
}

int64_t mono() { return vclock::kernel_clock_ns(CLOCK_MONOTONIC); }

void print_wtmp(const vclock::shared *s)
{
    // The count keeps growing while the slots are reused modulo WTMP_SLOTS, so the oldest
    // surviving record is n - WTMP_SLOTS once the ring has wrapped. With 4 slots and n = 6,
    // records 2 to 5 are printed from slots 2, 3, 0 and 1. The acquire load keeps the slot reads
    // from moving ahead of the count.
    uint32_t n = s->wtmp_count.load(std::memory_order_acquire);
    uint32_t first = n > vclock::WTMP_SLOTS ? n - vclock::WTMP_SLOTS : 0;
    for (uint32_t i = first; i < n; ++i) {
        const vclock::wtmp_record &r = s->wtmp[i % vclock::WTMP_SLOTS];
        // The precisions bound each text field, so one that fills its array without a NUL still
        // prints correctly.
        std::printf("%" PRId64 ".%06d\t%d\t%d\t%.32s\t%.32s\t%.64s\n", r.sec, r.usec, r.type, r.pid,
                    r.line, r.user, r.host);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string_view cmd = argv[1];
    const char *path = argv[2];
    int64_t arg = 0;
    bool has_arg = argc > 3;
    if (argc > 4)
        return usage();
    // The argument is parsed before the state is mapped, so a malformed number ends the run
    // without creating or touching the file. Only drift takes a fractional ppm; elsewhere it is
    // whole microseconds.
    if (has_arg && !(cmd == "drift" ? parse_ppm(argv[3], arg) : parse_us(argv[3], arg)))
        return usage();

    bool creates = cmd == "init" || cmd == "set";
    vclock::shared *s = vclock::map_state(path, creates);
    if (!s) {
        std::fprintf(stderr, "vclockctl: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    if (cmd == "init") {
        // One clock reading serves all the calls, so both rates and the slew start from the same
        // instant. The offset is written after the rates and so has the last word over them.
        int64_t now = mono();
        vclock::writer w(s);
        w.set_drift(0, now);
        w.set_freq(0, now);
        w.set_offset(arg * 1000);
        w.set_slew(0, now);
        s->wtmp_count.store(0, std::memory_order_relaxed);
        return 0;
    }
    if (cmd == "set" && has_arg) {
        int64_t now = mono();
        vclock::writer w(s);
        w.settle(now);
        w.set_offset(arg * 1000);
        w.set_slew(0, now);
        return 0;
    }
    if (cmd == "drift" && has_arg) {
        vclock::writer w(s);
        w.set_drift(arg, mono());
        return 0;
    }
    if (cmd == "slew" && has_arg) {
        int64_t now = mono();
        vclock::writer w(s);
        w.settle(now);
        w.set_slew(arg * 1000, now);
        return 0;
    }
    // The commands that accept an argument have returned by now, so a leftover one is an error
    // rather than being ignored.
    if (has_arg)
        return usage();
    vclock::snapshot snap = vclock::read_state(s, mono());
    if (cmd == "offset") {
        std::printf("%" PRId64 "\n", snap.offset_ns / 1000);
    } else if (cmd == "pending") {
        std::printf("%" PRId64 "\n", snap.pending_ns / 1000);
    } else if (cmd == "now") {
        // Virtual time is the real clock plus the offset. A sum of 1700000000123456789 ns prints
        // as 1700000000.123456: the last three digits are cut, not rounded.
        int64_t v = vclock::kernel_clock_ns(CLOCK_REALTIME) + snap.offset_ns;
        std::printf("%" PRId64 ".%06" PRId64 "\n", v / vclock::NS_PER_S,
                    v % vclock::NS_PER_S / 1000);
    } else if (cmd == "drift") {
        std::printf("%.6f\n", static_cast<double>(snap.drift) / vclock::DRIFT_PER_PPM);
    } else if (cmd == "frequency") {
        std::printf("%.6f\n", static_cast<double>(snap.freq) / vclock::FREQ_PER_PPM);
    } else if (cmd == "wtmp") {
        print_wtmp(s);
    } else {
        return usage();
    }
    return 0;
}
