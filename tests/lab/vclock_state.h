// The state file of a lab host's virtual clock, shared (mmap) by every process
// of that host: the preload library, vclockctl, the host's ICMP responder and
// lab.py (which reads it with struct; keep the offsets below in step with it).
//
// Virtual time = real time + offset + the part of the pending slew applied so
// far + what the host's rate error has added since the offset was settled.  A
// slew runs at the kernel's adjtime rate, 500 us per second; the rate error is
// the host's own drift plus the frequency set with ADJ_FREQUENCY.  Both are
// measured on the monotonic clock, so that a step of the real clock disturbs
// neither: the virtual clock runs at (1 + rate) times the real clock's rate.
//
// Readers never lock: a sequence counter, odd while a writer is inside, lets
// them retry a torn read.  Writers exclude each other with a spin lock holding
// the writer's pid, so a lock left by a dead process can be taken over.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace vclock {

constexpr uint32_t MAGIC = 0x4b4c4356;  // "VCLK" read little-endian
constexpr uint32_t VERSION = 2;
constexpr int WTMP_SLOTS = 64;
constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t SLEW_NS_PER_S = 500000;   // Linux: 500 us of slew per second
constexpr int64_t DRIFT_PER_PPM = 1000000;  // drift: parts per 10^12
constexpr int64_t FREQ_PER_PPM = 65536;     // frequency: the kernel's scaled ppm
constexpr int64_t MAX_PPM = 500;            // Linux bounds the frequency there; the lab the drift

// One wtmp record: what logwtmp or updwtmp was asked to write.
struct wtmp_record {
    int64_t sec;    // 0: virtual time of the call
    int32_t usec;   // 8
    int32_t type;   // 12: ut_type (logwtmp: USER_PROCESS, or DEAD_PROCESS for an empty name)
    int32_t pid;    // 16
    char line[32];  // 20
    char user[32];  // 52
    char host[64];  // 84
    char pad[12];   // 148
};
static_assert(sizeof(wtmp_record) == 160);

struct shared {
    uint32_t magic;                      // 0
    uint32_t version;                    // 4
    std::atomic<uint32_t> seq;           // 8
    std::atomic<int32_t> lock;           // 12: pid of the writer inside, 0 when free
    std::atomic<int64_t> offset_ns;      // 16: offset from the real clock, settled at rate_start_ns
    std::atomic<int64_t> slew_ns;        // 24: slew still pending at slew_start_ns
    std::atomic<int64_t> slew_start_ns;  // 32: monotonic time the pending slew was set
    std::atomic<int64_t> drift;          // 40: the host's own rate error, ppm x 10^6
    std::atomic<int64_t> freq;           // 48: ADJ_FREQUENCY as set, ppm x 2^16
    std::atomic<int64_t> rate_start_ns;  // 56: monotonic time offset_ns was settled at
    std::atomic<uint32_t> wtmp_count;    // 64: records written so far (slot = n % WTMP_SLOTS)
    uint32_t pad;                        // 68
    wtmp_record wtmp[WTMP_SLOTS];        // 72
};
static_assert(sizeof(shared) == 72 + WTMP_SLOTS * 160);
static_assert(std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// The clock functions of the C library may be the preload library's own, so
// the tools read the kernel's clocks with the system call itself.
inline int64_t kernel_clock_ns(clockid_t id)
{
    timespec ts{};
    syscall(SYS_clock_gettime, id, &ts);
    return ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

// The part of a slew of `slew` ns, started at `start`, applied by `now`.
constexpr int64_t slew_applied(int64_t slew, int64_t start, int64_t now)
{
    int64_t elapsed = now > start ? now - start : 0;
    int64_t most = elapsed / (NS_PER_S / SLEW_NS_PER_S);
    if (slew >= 0)
        return slew < most ? slew : most;
    return -slew < most ? slew : -most;
}

// What a rate error of drift (ppm x 10^6) plus freq (ppm x 2^16) has added to
// the clock from start to now, rounded down (as lab.py rounds it).
constexpr int64_t rate_applied(int64_t drift, int64_t freq, int64_t start, int64_t now)
{
    // ppm x 10^6 x 2^16: exact for both units; the product needs 128 bits
    // after a day at 1000 ppm.
    __extension__ using wide = __int128;
    wide scaled = static_cast<wide>(drift) * FREQ_PER_PPM + static_cast<wide>(freq) * DRIFT_PER_PPM;
    constexpr wide unit = static_cast<wide>(FREQ_PER_PPM) * DRIFT_PER_PPM * 1000000;
    wide num = scaled * (now - start);
    wide q = num / unit;
    if (num % unit != 0 && num < 0)
        --q;
    return static_cast<int64_t>(q);
}

// The rate error as a fraction of the real rate.
constexpr double rate_of(int64_t drift, int64_t freq)
{
    return (static_cast<double>(drift) / DRIFT_PER_PPM + static_cast<double>(freq) / FREQ_PER_PPM) /
           1e6;
}

struct snapshot {
    int64_t offset_ns;   // settled offset plus the applied slew and rate error
    int64_t pending_ns;  // slew still to be applied
    int64_t drift;       // the host's rate error, ppm x 10^6
    int64_t freq;        // the frequency set, ppm x 2^16
    double rate() const { return rate_of(drift, freq); }
};

// Maps a state file, creating it (offset 0) when missing or empty.  Returns
// nullptr with errno set on failure.
inline shared *map_state(const char *path, bool create = true)
{
    int fd = open(path, (create ? O_RDWR | O_CREAT : O_RDWR) | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) < 0 ||
        (st.st_size < static_cast<off_t>(sizeof(shared)) && ftruncate(fd, sizeof(shared)) < 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    close(fd);
    if (p == MAP_FAILED) {
        errno = e;
        return nullptr;
    }
    auto *s = static_cast<shared *>(p);
    if (s->magic == 0) {
        // A fresh file is all zeros, which is already a valid state.
        s->version = VERSION;
        std::atomic_thread_fence(std::memory_order_release);
        s->magic = MAGIC;
    }
    if (s->magic != MAGIC || s->version != VERSION) {
        munmap(p, sizeof(shared));
        errno = EINVAL;
        return nullptr;
    }
    return s;
}

// True when the writer lock is held by a process that no longer exists:
// killed inside a write, it left the sequence odd for good.
inline bool writer_died(const shared *s)
{
    int32_t owner = s->lock.load(std::memory_order_relaxed);
    return owner != 0 && kill(owner, 0) < 0 && errno == ESRCH;
}

inline snapshot read_state(const shared *s, int64_t mono_now)
{
    for (unsigned spins = 0;; ++spins) {
        uint32_t before = s->seq.load(std::memory_order_acquire);
        bool torn_for_good = (before & 1) && spins > 4096 && writer_died(s);
        if ((before & 1) && !torn_for_good)
            continue;
        int64_t off = s->offset_ns.load(std::memory_order_relaxed);
        int64_t slew = s->slew_ns.load(std::memory_order_relaxed);
        int64_t start = s->slew_start_ns.load(std::memory_order_relaxed);
        int64_t drift = s->drift.load(std::memory_order_relaxed);
        int64_t freq = s->freq.load(std::memory_order_relaxed);
        int64_t rate_start = s->rate_start_ns.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s->seq.load(std::memory_order_relaxed) != before)
            continue;
        int64_t applied = slew_applied(slew, start, mono_now);
        return {off + applied + rate_applied(drift, freq, rate_start, mono_now), slew - applied,
                drift, freq};
    }
}

// Holds the writer lock and the odd sequence number for its lifetime.
class writer {
public:
    explicit writer(shared *s) : s_(s)
    {
        int32_t me = static_cast<int32_t>(getpid());
        for (unsigned spins = 0;; ++spins) {
            int32_t owner = 0;
            if (s_->lock.compare_exchange_weak(owner, me, std::memory_order_acquire))
                break;
            if (spins % 1024 == 1023) {
                if (writer_died(s_))
                    s_->lock.compare_exchange_strong(owner, 0);
                sched_yield();
            }
        }
        uint32_t seq = s_->seq.load(std::memory_order_relaxed);
        if (seq & 1)  // the dead owner was inside: its writes are whole fields
            ++seq;
        s_->seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;
    ~writer()
    {
        s_->seq.fetch_add(1, std::memory_order_release);
        s_->lock.store(0, std::memory_order_release);
    }

    // Folds the applied part of the slew and what the rate error has added
    // into the offset, leaving the rest of the slew pending from now on;
    // returns what is left.  Every writer settles first, so that a new
    // offset, slew or rate counts from now.
    int64_t settle(int64_t mono_now)
    {
        int64_t slew = s_->slew_ns.load(std::memory_order_relaxed);
        int64_t applied =
            slew_applied(slew, s_->slew_start_ns.load(std::memory_order_relaxed), mono_now);
        int64_t drifted = rate_applied(s_->drift.load(std::memory_order_relaxed),
                                       s_->freq.load(std::memory_order_relaxed),
                                       s_->rate_start_ns.load(std::memory_order_relaxed), mono_now);
        add_offset(applied + drifted);
        s_->slew_ns.store(slew - applied, std::memory_order_relaxed);
        s_->slew_start_ns.store(mono_now, std::memory_order_relaxed);
        s_->rate_start_ns.store(mono_now, std::memory_order_relaxed);
        return slew - applied;
    }
    void set_offset(int64_t ns) { s_->offset_ns.store(ns, std::memory_order_relaxed); }
    void add_offset(int64_t ns) { set_offset(s_->offset_ns.load(std::memory_order_relaxed) + ns); }
    void set_slew(int64_t ns, int64_t mono_now)
    {
        s_->slew_ns.store(ns, std::memory_order_relaxed);
        s_->slew_start_ns.store(mono_now, std::memory_order_relaxed);
    }
    // A new rate counts from now: what the old one added is settled first.
    void set_drift(int64_t ppm_e6, int64_t mono_now)
    {
        settle(mono_now);
        s_->drift.store(ppm_e6, std::memory_order_relaxed);
    }
    void set_freq(int64_t scaled, int64_t mono_now)
    {
        settle(mono_now);
        s_->freq.store(scaled, std::memory_order_relaxed);
    }
    wtmp_record &next_wtmp()
    {
        uint32_t n = s_->wtmp_count.load(std::memory_order_relaxed);
        wtmp_record &r = s_->wtmp[n % WTMP_SLOTS];
        std::memset(&r, 0, sizeof r);
        s_->wtmp_count.store(n + 1, std::memory_order_relaxed);
        return r;
    }

private:
    shared *s_;
};

}  // namespace vclock
