// libalarmscale.so: alarms that ring sooner, for the tests of a daemon
// whose designed waits last minutes.
//
// Loaded with LD_PRELOAD.  alarm(n) appends n to the file named by
// ALARM_LOG, one line per call, so a test sees what the daemon asked for,
// and arms the real timer for n / ALARM_DIVISOR seconds (default 1);
// alarm(0) cancels as usual.  It is called from signal handlers, so it
// does nothing there that is not safe in one.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int log_fd = -1;
long divisor = 1;

__attribute__((constructor)) void setup()
{
    if (const char *path = std::getenv("ALARM_LOG"); path != nullptr && *path != '\0')
        log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (const char *d = std::getenv("ALARM_DIVISOR"); d != nullptr) {
        const long v = std::strtol(d, nullptr, 10);
        divisor = v > 0 ? v : 1;
    }
}

void record(unsigned seconds)
{
    if (log_fd < 0)
        return;
    char buf[16];
    int n = sizeof buf;
    buf[--n] = '\n';
    do {
        buf[--n] = static_cast<char>('0' + seconds % 10);
        seconds /= 10;
    } while (seconds != 0 && n > 0);
    [[maybe_unused]] ssize_t w = write(log_fd, buf + n, sizeof buf - n);
}

}  // namespace

extern "C" unsigned alarm(unsigned seconds) noexcept
{
    record(seconds);
    const long us = static_cast<long>(seconds) * 1000000 / divisor;
    itimerval value{{0, 0}, {us / 1000000, us % 1000000}};
    itimerval old{};
    setitimer(ITIMER_REAL, &value, &old);
    const long left_us = (old.it_value.tv_sec * 1000000 + old.it_value.tv_usec) * divisor;
    return static_cast<unsigned>((left_us + 999999) / 1000000);
}
