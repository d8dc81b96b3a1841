// vclockprobe: makes one clock call and prints its result, so that the lab's
// tests can drive the virtual clock through real C library calls.
//   now                 gettimeofday, clock_gettime(REALTIME), time: "SEC.USEC SEC.NSEC SEC"
//   set SEC.USEC        settimeofday
//   step SECONDS        clock_settime to now + SECONDS
//   adjtime SEC USEC    adjtime; prints the old delta as "SEC USEC"
//   query               adjtime with no new delta; prints the old delta
//   adjtimex MODES OFFSET  adjtimex; prints "RESULT OFFSET SEC" (offset and
//                       seconds as returned)
//   freq CALL [SCALED]  CALL (adjtimex, ntp_adjtime or clock_adjtime) with
//                       ADJ_FREQUENCY = SCALED (ppm x 2^16) when given, then
//                       with modes 0; prints "RESULT FREQ TOLERANCE" as read
//   rate SECONDS        the wall clock's rate against CLOCK_MONOTONIC over
//                       SECONDS: "PPM BOUND" (bound: the reading error, ppm)
//   wtmp LINE NAME HOST logwtmp
//   rawset              settimeofday(NULL, NULL) as a system call: changes
//                       nothing, but needs CAP_SYS_TIME
// Exit status 1 with "errno N" when the call fails.
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

namespace {

int failed()
{
    std::printf("errno %d\n", errno);
    return 1;
}

int call_adjtimex(std::string_view call, timex &tx)
{
    if (call == "ntp_adjtime")
        return ntp_adjtime(&tx);
    if (call == "clock_adjtime")
        return clock_adjtime(CLOCK_REALTIME, &tx);
    return adjtimex(&tx);
}

int64_t ns_of(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The wall clock against the monotonic one at one instant, with the width of
// the monotonic bracket around the reading: the narrowest of many tries, so
// that a preemption in between does not spoil it.
struct clock_pair {
    int64_t wall, mono, width;
};

clock_pair read_pair()
{
    clock_pair best{0, 0, INT64_MAX};
    for (int i = 0; i < 200; ++i) {
        int64_t before = ns_of(CLOCK_MONOTONIC);
        int64_t wall = ns_of(CLOCK_REALTIME);
        int64_t after = ns_of(CLOCK_MONOTONIC);
        if (after - before < best.width)
            best = {wall, before + (after - before) / 2, after - before};
    }
    return best;
}

int print_old(int r, const timeval &old)
{
    if (r < 0)
        return failed();
    std::printf("%ld %ld\n", static_cast<long>(old.tv_sec), static_cast<long>(old.tv_usec));
    return 0;
}

// A whole number argument; anything else ends the probe with status 2.
long number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        std::fprintf(stderr, "vclockprobe: not a number: %s\n", text);
        std::exit(2);
    }
    return n;
}

// Whole and fractional parts of a number of seconds.
template <typename Frac>
std::pair<time_t, Frac> split(double seconds, double unit)
{
    const auto whole = static_cast<time_t>(seconds);
    return {whole, static_cast<Frac>((seconds - static_cast<double>(whole)) * unit)};
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::string_view cmd = argv[1];
    if (cmd == "now") {
        timeval tv{};
        timespec ts{};
        gettimeofday(&tv, nullptr);
        clock_gettime(CLOCK_REALTIME, &ts);
        time_t t = time(nullptr);
        std::printf("%ld.%06ld %ld.%09ld %ld\n", static_cast<long>(tv.tv_sec),
                    static_cast<long>(tv.tv_usec), static_cast<long>(ts.tv_sec), ts.tv_nsec,
                    static_cast<long>(t));
        return 0;
    }
    if (cmd == "set" && argc == 3) {
        const auto [sec, usec] = split<suseconds_t>(std::strtod(argv[2], nullptr), 1e6);
        timeval tv{sec, usec};
        return settimeofday(&tv, nullptr) < 0 ? failed() : 0;
    }
    if (cmd == "step" && argc == 3) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += number(argv[2]);
        return clock_settime(CLOCK_REALTIME, &ts) < 0 ? failed() : 0;
    }
    if (cmd == "adjtime" && argc == 4) {
        timeval d{number(argv[2]), number(argv[3])}, old{};
        return print_old(adjtime(&d, &old), old);
    }
    if (cmd == "query") {
        timeval old{};
        return print_old(adjtime(nullptr, &old), old);
    }
    if (cmd == "adjtimex" && argc == 4) {
        timex tx{};
        tx.modes = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
        tx.offset = number(argv[3]);
        int r = adjtimex(&tx);
        if (r < 0)
            return failed();
        std::printf("%d %ld %ld\n", r, static_cast<long>(tx.offset),
                    static_cast<long>(tx.time.tv_sec));
        return 0;
    }
    if (cmd == "freq" && (argc == 3 || argc == 4)) {
        timex tx{};
        if (argc == 4) {
            tx.modes = ADJ_FREQUENCY;
            tx.freq = number(argv[3]);
            if (call_adjtimex(argv[2], tx) < 0)
                return failed();
        }
        tx = timex{};
        int r = call_adjtimex(argv[2], tx);
        if (r < 0)
            return failed();
        std::printf("%d %ld %ld\n", r, static_cast<long>(tx.freq), static_cast<long>(tx.tolerance));
        return 0;
    }
    if (cmd == "rate" && argc == 3) {
        clock_pair first = read_pair();
        const auto [sec, nsec] = split<long>(std::strtod(argv[2], nullptr), 1e9);
        timespec pause{sec, nsec};
        nanosleep(&pause, nullptr);
        clock_pair last = read_pair();
        double span = static_cast<double>(last.mono - first.mono);
        double gained = static_cast<double>((last.wall - first.wall) - (last.mono - first.mono));
        std::printf("%.6f %.6f\n", gained / span * 1e6,
                    static_cast<double>(first.width + last.width) / span * 1e6);
        return 0;
    }
    if (cmd == "wtmp" && argc == 5) {
        logwtmp(argv[2], argv[3], argv[4]);
        return 0;
    }
    if (cmd == "rawset")
        return syscall(SYS_settimeofday, nullptr, nullptr) < 0 ? failed() : 0;
    return 2;
}
