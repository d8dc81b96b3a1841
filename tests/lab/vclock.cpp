// libvclock.so: a virtual wall clock for the processes of one lab host.
//
// Loaded with LD_PRELOAD.  Every C library call that reads the wall clock
// returns the real time plus the host's offset, which grows at the host's
// rate error; every call that sets, slews or tunes it, and the wtmp calls,
// act on the state file named by VCLOCK_STATE (shared by all processes of the
// host) and never reach the kernel.  VCLOCK_SLEW is
// "kernel" (adjtime slews at 500 us per second, the default) or "instant".
// Without VCLOCK_STATE the clock still is virtual, private to the process.
// VCLOCK_DENY=1 refuses every setting call with EPERM, as the kernel refuses
// a process without CAP_SYS_TIME.
#include "vclock_state.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <utmp.h>
#include <utmpx.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec *);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);

template <typename F>
F next_symbol(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int raw_clock_gettime(clockid_t id, timespec *ts)
{
    static clock_gettime_fn real = next_symbol<clock_gettime_fn>("clock_gettime");
    if (real)
        return real(id, ts);
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

int64_t raw_ns(clockid_t id)
{
    timespec ts{};
    raw_clock_gettime(id, &ts);
    return ts.tv_sec * vclock::NS_PER_S + ts.tv_nsec;
}

bool instant_slew()
{
    static const bool instant = [] {
        const char *mode = getenv("VCLOCK_SLEW");
        return mode && std::strcmp(mode, "instant") == 0;
    }();
    return instant;
}

bool denied()
{
    static const bool deny = [] {
        const char *v = getenv("VCLOCK_DENY");
        return v && std::strcmp(v, "1") == 0;
    }();
    return deny;
}

vclock::shared *state()
{
    static vclock::shared *s = [] {
        const char *path = getenv("VCLOCK_STATE");
        vclock::shared *mapped = path && *path ? vclock::map_state(path) : nullptr;
        if (!mapped) {
            // A missing or unusable state file must not let a call through to
            // the machine's clock: fall back to a clock private to this process.
            static vclock::shared priv;
            priv.magic = vclock::MAGIC;
            priv.version = vclock::VERSION;
            mapped = &priv;
        }
        return mapped;
    }();
    return s;
}

vclock::snapshot snapshot_now() { return vclock::read_state(state(), raw_ns(CLOCK_MONOTONIC)); }

int64_t offset_now() { return snapshot_now().offset_ns; }

constexpr bool is_wall_clock(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI ||
           id == CLOCK_REALTIME_ALARM;
}

constexpr timespec to_timespec(int64_t ns)
{
    int64_t sec = ns / vclock::NS_PER_S, rem = ns % vclock::NS_PER_S;
    if (rem < 0) {
        rem += vclock::NS_PER_S;
        --sec;
    }
    return {static_cast<time_t>(sec), static_cast<long>(rem)};
}

constexpr int64_t from_timespec(const timespec &ts)
{
    return static_cast<int64_t>(ts.tv_sec) * vclock::NS_PER_S + ts.tv_nsec;
}

int64_t virtual_ns(clockid_t id) { return raw_ns(id) + offset_now(); }

int fail(int e)
{
    errno = e;
    return -1;
}

// Setting the clock ends a pending adjtime slew, as the kernel's
// settimeofday does (it clears the NTP state, time_adjust included).
int step_to(int64_t target_ns)
{
    int64_t real = raw_ns(CLOCK_REALTIME), mono = raw_ns(CLOCK_MONOTONIC);
    vclock::writer w(state());
    w.settle(mono);
    w.set_slew(0, mono);
    w.set_offset(target_ns - real);
    return 0;
}

int step_by(int64_t delta_ns)
{
    int64_t mono = raw_ns(CLOCK_MONOTONIC);
    vclock::writer w(state());
    w.settle(mono);
    w.set_slew(0, mono);
    w.add_offset(delta_ns);
    return 0;
}

// The single-shot offset adjustment behind adjtime: replaces any pending slew
// and returns what was left of it, in microseconds.
long slew(const long *delta_us)
{
    int64_t mono = raw_ns(CLOCK_MONOTONIC);
    vclock::writer w(state());
    int64_t left = w.settle(mono);
    if (delta_us) {
        if (instant_slew()) {
            w.add_offset(*delta_us * 1000);
            w.set_slew(0, mono);
        } else {
            w.set_slew(*delta_us * 1000, mono);
        }
    }
    return static_cast<long>(left / 1000);
}

void record_wtmp(int type, pid_t pid, const char *line, const char *user, const char *host,
                 std::size_t linelen, std::size_t userlen, std::size_t hostlen)
{
    timespec now = to_timespec(virtual_ns(CLOCK_REALTIME));
    vclock::writer w(state());
    vclock::wtmp_record &r = w.next_wtmp();
    r.sec = now.tv_sec;
    r.usec = static_cast<int32_t>(now.tv_nsec / 1000);
    r.type = type;
    r.pid = pid;
    auto copy = [](char *dst, std::size_t cap, const char *src, std::size_t len) {
        if (src)
            std::memcpy(dst, src, strnlen(src, len < cap - 1 ? len : cap - 1));
    };
    copy(r.line, sizeof r.line, line, linelen);
    copy(r.user, sizeof r.user, user, userlen);
    copy(r.host, sizeof r.host, host, hostlen);
}

// ADJ_FREQUENCY: ppm x 2^16, bounded as the kernel bounds it (silently).
void set_frequency(long scaled)
{
    constexpr long most = vclock::MAX_PPM * vclock::FREQ_PER_PPM;
    long bounded = scaled > most ? most : scaled < -most ? -most : scaled;
    int64_t mono = raw_ns(CLOCK_MONOTONIC);
    vclock::writer w(state());
    w.set_freq(bounded, mono);
}

// ntp_adjtime's view of the virtual clock: the time, the pending single-shot
// offset and the frequency; no PLL, so nothing else means anything.
int adjtimex_impl(timex *tx)
{
    unsigned modes = tx->modes;
    if (modes != 0 && modes != ADJ_OFFSET_SS_READ && denied())
        return fail(EPERM);
    if (modes == ADJ_FREQUENCY) {
        set_frequency(tx->freq);
    } else if (modes == ADJ_OFFSET_SS_READ) {
        tx->offset = slew(nullptr);
    } else if (modes == ADJ_OFFSET_SINGLESHOT) {
        long d = tx->offset;
        tx->offset = slew(&d);
    } else if ((modes & ADJ_SETOFFSET) && !(modes & ~(ADJ_SETOFFSET | ADJ_NANO))) {
        int64_t ns = static_cast<int64_t>(tx->time.tv_sec) * vclock::NS_PER_S +
                     (modes & ADJ_NANO ? tx->time.tv_usec : tx->time.tv_usec * 1000L);
        step_by(ns);
    } else if (modes != 0) {
        // PLL and status settings have no meaning for the virtual clock;
        // refusing them is safer than pretending.
        return fail(EINVAL);
    }
    vclock::snapshot snap = snapshot_now();
    timespec now = to_timespec(raw_ns(CLOCK_REALTIME) + snap.offset_ns);
    tx->time.tv_sec = now.tv_sec;
    tx->time.tv_usec = modes & ADJ_NANO ? now.tv_nsec : now.tv_nsec / 1000;
    tx->tick = 10000;
    tx->freq = static_cast<long>(snap.freq);
    tx->tolerance = vclock::MAX_PPM * vclock::FREQ_PER_PPM;
    return TIME_OK;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec *ts) noexcept
{
    int r = raw_clock_gettime(id, ts);
    if (r == 0 && is_wall_clock(id))
        *ts = to_timespec(from_timespec(*ts) + offset_now());
    return r;
}

// SO_TIMESTAMPNS: the kernel stamps a datagram with the real time of its
// arrival; the process must see the virtual clock at that instant, which is
// the offset the clock had then (its rate and slew run back to the stamp).
ssize_t recvmsg(int fd, msghdr *m, int flags)
{
    using recvmsg_fn = ssize_t (*)(int, msghdr *, int);
    static recvmsg_fn real = next_symbol<recvmsg_fn>("recvmsg");
    ssize_t n = real(fd, m, flags);
    if (n < 0 || m->msg_control == nullptr)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        const int64_t stamp = from_timespec(ts);
        const int64_t mono_now = raw_ns(CLOCK_MONOTONIC);
        const int64_t ago = raw_ns(CLOCK_REALTIME) - stamp;
        const int64_t mono_then = ago > 0 ? mono_now - ago : mono_now;
        ts = to_timespec(stamp + vclock::read_state(state(), mono_then).offset_ns);
        std::memcpy(CMSG_DATA(c), &ts, sizeof ts);
    }
    return n;
}

int gettimeofday(timeval *__restrict given, void *__restrict tz) noexcept
{
    // The header declares tv non-null, but the kernel accepts a null one.
    timeval *tv = given;
    asm("" : "+r"(tv));
    if (tz)
        std::memset(tz, 0, sizeof(struct timezone));
    if (tv) {
        timespec ts = to_timespec(virtual_ns(CLOCK_REALTIME));
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t *t) noexcept
{
    time_t now = to_timespec(virtual_ns(CLOCK_REALTIME)).tv_sec;
    if (t)
        *t = now;
    return now;
}

int timespec_get(timespec *ts, int base) noexcept
{
    if (base != TIME_UTC)
        return 0;
    *ts = to_timespec(virtual_ns(CLOCK_REALTIME));
    return base;
}

// sys/timeb.h is deprecated and not included; the record is ftime's.
struct vclock_timeb {
    time_t time;
    unsigned short millitm;
    short timezone;
    short dstflag;
};
int ftime(vclock_timeb *tb) noexcept
{
    timespec ts = to_timespec(virtual_ns(CLOCK_REALTIME));
    tb->time = ts.tv_sec;
    tb->millitm = static_cast<unsigned short>(ts.tv_nsec / 1000000);
    tb->timezone = 0;
    tb->dstflag = 0;
    return 0;
}

int settimeofday(const timeval *tv, const struct timezone *) noexcept
{
    if (denied())
        return fail(EPERM);
    if (!tv)
        return 0;
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000)
        return fail(EINVAL);
    return step_to(static_cast<int64_t>(tv->tv_sec) * vclock::NS_PER_S + tv->tv_usec * 1000L);
}

int clock_settime(clockid_t id, const timespec *ts) noexcept
{
    if (denied())
        return fail(EPERM);
    if (id != CLOCK_REALTIME)
        return fail(EINVAL);
    if (ts->tv_nsec < 0 || ts->tv_nsec >= vclock::NS_PER_S)
        return fail(EINVAL);
    return step_to(from_timespec(*ts));
}

// Gone from the headers, still exported for old programs.
int stime(const time_t *t) noexcept
{
    if (denied())
        return fail(EPERM);
    return step_to(static_cast<int64_t>(*t) * vclock::NS_PER_S);
}

int adjtime(const timeval *delta, timeval *olddelta) noexcept
{
    // The C library's limits and its way of splitting the old delta.
    constexpr long max_sec = INT_MAX / 1000000L - 2, min_sec = INT_MIN / 1000000L + 2;
    long us = 0;
    if (delta && denied())
        return fail(EPERM);
    if (delta) {
        long sec = delta->tv_sec + delta->tv_usec / 1000000L;
        long usec = delta->tv_usec % 1000000L;
        if (sec > max_sec || sec < min_sec)
            return fail(EINVAL);
        us = sec * 1000000L + usec;
    }
    long left = slew(delta ? &us : nullptr);
    if (olddelta) {
        olddelta->tv_sec = left / 1000000L;
        olddelta->tv_usec = left % 1000000L;
    }
    return 0;
}

int adjtimex(timex *tx) noexcept { return adjtimex_impl(tx); }

int ntp_adjtime(timex *tx) noexcept { return adjtimex_impl(tx); }

int clock_adjtime(clockid_t id, timex *tx) noexcept
{
    if (id != CLOCK_REALTIME)
        return fail(EINVAL);
    return adjtimex_impl(tx);
}

int ntp_gettimex(ntptimeval *ntv) noexcept
{
    timespec now = to_timespec(virtual_ns(CLOCK_REALTIME));
    std::memset(ntv, 0, sizeof *ntv);
    ntv->time.tv_sec = now.tv_sec;
    ntv->time.tv_usec = now.tv_nsec / 1000;
    return TIME_OK;
}

// An absolute sleep on the wall clock wakes at the virtual time asked for, at
// the rate the clock runs at when the sleep begins.
int clock_nanosleep(clockid_t id, int flags, const timespec *req, timespec *rem)
{
    static clock_nanosleep_fn real = next_symbol<clock_nanosleep_fn>("clock_nanosleep");
    if (!real)
        return ENOSYS;
    if (!(flags & TIMER_ABSTIME) || !is_wall_clock(id))
        return real(id, flags, req, rem);
    vclock::snapshot snap = snapshot_now();
    int64_t real_now = raw_ns(id);
    int64_t ahead = from_timespec(*req) - (real_now + snap.offset_ns);
    timespec when = to_timespec(
        real_now + static_cast<int64_t>(static_cast<double>(ahead) / (1 + snap.rate())));
    return real(id, flags, &when, rem);
}

void logwtmp(const char *line, const char *name, const char *host) noexcept
{
    int type = name && *name ? USER_PROCESS : DEAD_PROCESS;
    record_wtmp(type, getpid(), line, name, host, UT_LINESIZE, UT_NAMESIZE, UT_HOSTSIZE);
}

void updwtmp(const char *, const utmp *ut) noexcept
{
    record_wtmp(ut->ut_type, ut->ut_pid, ut->ut_line, ut->ut_user, ut->ut_host, sizeof ut->ut_line,
                sizeof ut->ut_user, sizeof ut->ut_host);
}

void updwtmpx(const char *, const utmpx *ut)
{
    record_wtmp(ut->ut_type, ut->ut_pid, ut->ut_line, ut->ut_user, ut->ut_host, sizeof ut->ut_line,
                sizeof ut->ut_user, sizeof ut->ut_host);
}

}  // extern "C"
