// libkaironsim.so: hands a process's clock, timer, socket, interface,
// host-name, random, syslog, wtmp and wait calls to the simulation server.
//
// Loaded with LD_PRELOAD into a process that the server started, with its end
// of the server's socket pair at descriptor sim::SIM_FD.  Time stands still
// while the process runs: clock reads are answered from the clock that came
// with the server's last answer, and every wait becomes a call on which the
// server lets simulated time pass.  A call that would reach the real clock,
// network or timers and that this library does not cover fails loudly: the
// process says so on standard error, tells the server, and ends with status
// 134, as an abort would.
#include "simproto.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <link.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/times.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <utmp.h>
#include <utmpx.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t NS = 1000000000;
constexpr int MAXFD = 1024;

// One entry of the table that turns a descriptor number into the server's socket. nonblock and
// type are kept here because the kernel holds only a placeholder for the number, which knows
// neither of them.
struct simfd {
    int sid = -1;  // the server's socket, -1 for a descriptor of the real kernel
    bool nonblock = false;
    int type = 0;
};

// Indexed by descriptor number. The table has room for numbers 0 to 1023, and socket() gives up a
// descriptor that falls outside it.
std::array<simfd, MAXFD> fds;
// The server's description of this host, copied once from the greeting's answer: the host name,
// the interfaces and the random seed are served from here without another call.
sim::hostdesc host;
// Set as the greeting begins, not when it ends, because the greeting itself goes through call().
bool connected;
// The two clock readings that came with the last answer. Clock reads return them unchanged, so two
// reads with no server call between them give the same time, however much the process computed.
int64_t realtime_ns;
int64_t mono_ns;
uint64_t rngstate;

// The single request and answer that the calls here share. A field that a caller does not set
// keeps what an earlier call left in it, so each operation must fill in the fields its server side
// reads. An answer is good only until the next call(), which overwrites it; copy out of it first.
sim::request req;
sim::answer ans;

// The library's own output goes straight to the kernel: stdio may be in use.
void say(std::string_view text) { syscall(SYS_write, 2, text.data(), text.size()); }

// Leaves through the system call, so no exit handlers or destructors run that might try to talk to
// the server again. Status 113 sets a lost server apart from 125, a failed start, and 134, a call
// that is not simulated.
[[noreturn]] void lost()
{
    say("libkaironsim: the simulation server is gone\n");
    syscall(SYS_exit_group, 113);
    __builtin_unreachable();
}

void hello();

// One call to the server: req (with `len` bytes of data) out, ans back.
const sim::answer &call(uint32_t op, std::size_t len = 0)
{
    if (!connected)
        hello();
    req.op = op;
    req.len = static_cast<uint32_t>(len);
    // Only the header and the bytes in use are sent, not the whole data array. With len 0 the
    // message ends where data begins.
    const std::size_t n = offsetof(sim::request, data) + len;
    for (;;) {
        // The system call is made directly, because sendto is one of the functions replaced below.
        // MSG_NOSIGNAL turns a closed peer into an error return, which leads to lost(), instead of
        // a SIGPIPE.
        long w = syscall(SYS_sendto, sim::SIM_FD, &req, n, MSG_NOSIGNAL, nullptr, 0);
        if (w == static_cast<long>(n))
            break;
        // A signal that arrives before anything was sent leaves the request untouched, so it can
        // simply be sent again. A short send, by contrast, counts as a lost server.
        if (w < 0 && errno == EINTR)
            continue;
        lost();
    }
    for (;;) {
        long r = syscall(SYS_recvfrom, sim::SIM_FD, &ans, sizeof ans, 0, nullptr, nullptr);
        // An answer must hold at least the whole header. The end of the connection reads as 0
        // bytes, fails this test and ends in lost().
        if (r >= static_cast<long>(offsetof(sim::answer, data)))
            break;
        if (r < 0 && errno == EINTR)
            continue;
        lost();
    }
    // This is the only place where the process's clocks move. A wait returns with later readings
    // and a set clock with stepped ones, so code that runs after call() already sees the new time.
    realtime_ns = ans.realtime_ns;
    mono_ns = ans.mono_ns;
    return ans;
}

// The call's result in the C library's way: -1 with errno on failure.
long result(const sim::answer &a)
{
    // A negative ret is a failure, and err then holds the errno value to pass on. errno is left
    // alone on success, as callers of the C library expect.
    if (a.ret < 0) {
        errno = a.err;
        return -1;
    }
    return static_cast<long>(a.ret);
}

// Callers rely on this not returning: several functions below have no return statement after it,
// and others go on as though the case had been excluded.
[[noreturn]] void uncovered(const char *what)
{
    std::string text = std::string("libkaironsim: ") + what +
                       " is not simulated: it would reach the real kernel\n";
    say(text);
    // Before the greeting there is only the message on standard error. Afterwards the server gets
    // the same text, cut to MAXDATA, while the process is still there to send it.
    if (connected) {
        std::size_t n = std::min(text.size(), sim::MAXDATA);
        std::memcpy(req.data, text.data(), n);
        call(sim::OP_UNCOVERED, n);
    }
    // The process is its pid namespace's first one, which ignores its own
    // SIGABRT: it ends with the status an abort would give.
    syscall(SYS_exit_group, 128 + SIGABRT);
    __builtin_unreachable();
}

// ---------------------------------------------------------------------------
// Start: the server's greeting, and where the daemon keeps its network table

// The address of a global of the program, from its own symbol table, or 0.
struct exesyms {
    // Zero means that the symbol was not found, as in a stripped program or one that has no such
    // global.
    uint64_t nettable = 0, upnet = 0;
};

// Called by dl_iterate_phdr for each loaded object; a non-zero return ends the walk, so data
// receives the load address of the first object alone.
int bias_of_main(dl_phdr_info *info, size_t, void *data)
{
    *static_cast<uint64_t *>(data) = info->dlpi_addr;
    return 1;  // the first object is the program itself
}

// Reads the program's own file because the full symbol table is not among the parts that are
// loaded into memory. Any failure on the way, from opening the file to an unexpected format,
// returns zeros instead of stopping the process.
exesyms findsyms()
{
    exesyms out;
    int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return out;
    struct stat st {};
    std::vector<char> image;
    // The bound of 256 MiB keeps the whole-file read below from asking for an unreasonable amount
    // of memory. A file outside it leaves image empty, and the size check after the read then
    // returns zeros.
    if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (256 << 20)) {
        image.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // A read may return less than was asked for, so it is repeated until the file is complete.
        // On an early end or an error the image is cut to what arrived, and the range checks below
        // work on that size.
        while (got < image.size()) {
            long r = syscall(SYS_read, fd, image.data() + got, image.size() - got);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        image.resize(got);
    }
    syscall(SYS_close, fd);
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
        return out;
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(image.data());
    // The section headers are used as an array in the image, so the whole table must lie inside it
    // before sh is formed.
    if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shoff == 0 ||
        eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > image.size())
        return out;
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(image.data() + eh->e_shoff);
    uint64_t bias = 0;
    // A position-independent program stores symbol values relative to its load address, so that
    // address must be added: a value of 0x4010 in a program loaded at 0x555555554000 gives
    // 0x555555558010. A program linked at a fixed address already holds final values, and bias
    // stays 0.
    if (eh->e_type == ET_DYN)
        dl_iterate_phdr(bias_of_main, &bias);
    for (int i = 0; i < eh->e_shnum; i++) {
        // sh_link of a symbol table is the index of the section with its names, so it has to be a
        // valid index before it is followed.
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
            continue;
        const Elf64_Shdr &strs = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > image.size() ||
            strs.sh_offset + strs.sh_size > image.size())
            continue;
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(image.data() + sh[i].sh_offset);
        const char *names = image.data() + strs.sh_offset;
        for (std::size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
            // Only data objects count, so a function that happened to carry one of the two names
            // is passed over. The name offset must also fall inside the string section.
            if (syms[k].st_name >= strs.sh_size || ELF64_ST_TYPE(syms[k].st_info) != STT_OBJECT)
                continue;
            std::string_view name(names + syms[k].st_name);
            if (name == "nettable")
                out.nettable = syms[k].st_value + bias;
            else if (name == "upnet")
                out.upnet = syms[k].st_value + bias;
        }
    }
    return out;
}

void hello()
{
    // Must come before call(), which would otherwise see an unconnected process and enter hello()
    // again without end.
    connected = true;
    struct stat st {};
    // Without this check, a program started by hand with the library loaded would write its
    // greeting to whatever it has open at that number, or fail with a misleading message about a
    // lost server.
    if (fstat(sim::SIM_FD, &st) < 0 || !S_ISSOCK(st.st_mode)) {
        say("libkaironsim: this process was not started by the simulation server\n");
        syscall(SYS_exit_group, 125);
    }
    // The addresses of the two globals go out with the greeting, next to the protocol version in a
    // and the process id in b. The server can refuse the process with a negative ret.
    exesyms syms = findsyms();
    sim::daemonsyms ds{syms.nettable, syms.upnet};
    std::memcpy(req.data, &ds, sizeof ds);
    req.a = sim::PROTO_VERSION;
    req.b = getpid();
    const sim::answer &a = call(sim::OP_HELLO, sizeof ds);
    if (a.ret < 0) {
        say("libkaironsim: the server refused this process\n");
        syscall(SYS_exit_group, 125);
    }
    // The description must be copied out, since the next call reuses the answer. The seed starts
    // the random sequence, so two runs with the same seed that draw in the same order get the same
    // numbers.
    std::memcpy(&host, a.data, sizeof host);
    rngstate = host.seed;
}

// Runs as the library is loaded, before main. Constructors of other libraries may run earlier and
// read the clock or ask for the host's name, which is why many functions below test connected for
// themselves.
__attribute__((constructor)) void start()
{
    if (!connected)
        hello();
}

// ---------------------------------------------------------------------------
// Descriptors

simfd *simof(int fd)
{
    // The null result covers numbers outside the table as well as real descriptors, so callers can
    // pass whatever the program gave them. Most then hand the call to the kernel; the waiting
    // calls end the process instead.
    if (fd < 0 || fd >= MAXFD || fds[fd].sid < 0)
        return nullptr;
    return &fds[fd];
}

// The library's line to the server is an ordinary descriptor of the process. A program that closes
// or replaces descriptors it does not know would cut itself off, so close, dup2, dup3 and fcntl
// ask here first.
bool protectedfd(int fd) { return fd == sim::SIM_FD; }

// A descriptor number that the process can hold for a simulated socket: a
// path-only descriptor, on which any call that slips past this library
// fails with EBADF instead of reaching a real socket.
int placeholder(bool cloexec)
{
    return static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/dev/null", O_PATH | (cloexec ? O_CLOEXEC : 0)));
}

void noteaddr(sim::request &r, const sockaddr *addr, socklen_t len)
{
    // The address is cleared first, so that a call without one does not carry the previous call's
    // address. flags becomes 1 when an address was given and 0 otherwise, which tells sending to a
    // named address from sending to the connected peer.
    std::memset(&r.addr, 0, sizeof r.addr);
    if (addr != nullptr && len >= sizeof(sockaddr_in))
        std::memcpy(&r.addr, addr, sizeof r.addr);
    r.flags = addr != nullptr ? 1 : 0;
}

void giveaddr(const sim::answer &a, sockaddr *addr, socklen_t *len)
{
    // A caller that does not want the address may pass null for either pointer. Otherwise the copy
    // is cut to the caller's buffer while the length reports the full size, so a caller can tell
    // that its buffer was too small, as with the kernel.
    if (addr == nullptr || len == nullptr)
        return;
    std::memcpy(addr, &a.addr, std::min<socklen_t>(*len, sizeof a.addr));
    *len = sizeof a.addr;
}

// stamp, if given, gets the kernel's receive time stamp (ns, -1 without
// SO_TIMESTAMPNS).
ssize_t simrecv(simfd &f, void *buf, size_t len, int flags, sockaddr *from, socklen_t *fromlen,
                int64_t *stamp = nullptr)
{
    req.sid = f.sid;
    req.flags = flags;
    // The answer can carry at most MAXDATA bytes, so no more than that is asked for, however large
    // the caller's buffer is.
    req.a = static_cast<int64_t>(std::min(len, sim::MAXDATA));
    // Either the socket's own mode or the flag of this one call makes the receive non-blocking.
    // The server must be told, because it is the side that would let time pass until a datagram
    // arrives.
    req.b = f.nonblock || (flags & MSG_DONTWAIT);
    const sim::answer &a = call(sim::OP_RECVFROM);
    long n = result(a);
    if (n < 0)
        return -1;
    // The copy goes by the bytes in the answer, not by the return value, and is bounded by the
    // caller's buffer as well.
    std::memcpy(buf, a.data, std::min<std::size_t>(a.len, len));
    giveaddr(a, from, fromlen);
    if (stamp != nullptr)
        *stamp = a.c ? a.d : -1;
    return n;
}

ssize_t simsend(simfd &f, const void *buf, size_t len, int flags, const sockaddr *to,
                socklen_t tolen)
{
    // Checked before the copy into req.data, which has no room for more. The caller sees the error
    // that a datagram too long for a socket gives.
    if (len > sim::MAXDATA) {
        errno = EMSGSIZE;
        return -1;
    }
    req.sid = f.sid;
    // noteaddr takes over req.flags to say whether there is an address, so the send flags travel
    // in req.a instead. simrecv does use req.flags for its flags.
    noteaddr(req, to, tolen);
    req.a = flags;
    std::memcpy(req.data, buf, len);
    return result(call(sim::OP_SENDTO, len));
}

// A null pointer becomes -1, which simwait takes as no timeout at all. Both overloads give
// nanoseconds: 1 s and 500000 us become 1500000000.
int64_t tons(const timeval *tv) { return tv ? tv->tv_sec * NS + tv->tv_usec * 1000 : -1; }
int64_t tons(const timespec *ts) { return ts ? ts->tv_sec * NS + ts->tv_nsec : -1; }

// One wait on the server: up to MAXWAIT descriptors, a timeout in ns of the
// host's monotonic clock (-1: none).  Returns the count of ready entries.
int simwait(std::vector<sim::waitentry> &entries, int64_t timeout_ns)
{
    // The entries have to fit into one request, and leaving some out would hide descriptors that
    // are ready, so a larger wait ends the process.
    if (entries.size() > static_cast<std::size_t>(sim::MAXWAIT))
        uncovered("a wait on more than 64 descriptors");
    req.a = timeout_ns;
    req.b = static_cast<int64_t>(entries.size());
    const std::size_t bytes = entries.size() * sizeof(sim::waitentry);
    if (bytes > 0)
        std::memcpy(req.data, entries.data(), bytes);
    // The server sends the same array back with revents filled in, in the order in which it was
    // sent. select and pollwith depend on that order to match entries to descriptors. On a failed
    // wait the entries are overwritten too, so callers look at the return value first.
    const sim::answer &a = call(sim::OP_WAIT, bytes);
    if (bytes > 0)
        std::memcpy(entries.data(), a.data, bytes);
    return static_cast<int>(result(a));
}

void sleepfor(int64_t ns)
{
    // A wait on no descriptors is a plain sleep. A negative time is raised to 0, because -1 would
    // mean waiting without end; clock_nanosleep gets here with one when its absolute deadline has
    // already passed.
    std::vector<sim::waitentry> none;
    simwait(none, ns < 0 ? 0 : ns);
}

int64_t clockof(clockid_t id)
{
    // Clocks that differ on a real kernel share one reading here: the coarse, alarm and TAI clocks
    // equal the real-time clock, and the raw and boot-time clocks equal the monotonic one.
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_TAI:
        return realtime_ns;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
        return mono_ns;
    default:
        return 0;  // process and thread CPU time: computation takes none
    }
}

timespec tots(int64_t ns)
{
    // Division rounds toward zero, but tv_nsec must not be negative, so a negative remainder
    // borrows one second: -1 ns becomes -1 s and 999999999 ns.
    int64_t s = ns / NS, r = ns % NS;
    if (r < 0) {
        r += NS;
        s--;
    }
    return {static_cast<time_t>(s), static_cast<long>(r)};
}

uint64_t nextrandom()
{
    // splitmix64: the process's randomness follows from the host's seed.
    uint64_t z = (rngstate += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Takes one full step of the generator for each byte and keeps its lowest eight bits. The sequence
// therefore depends on the number of bytes drawn, and a different packing here would change the
// later random values of a run.
void fillrandom(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++)
        p[i] = static_cast<unsigned char>(nextrandom());
}

// Syslog as the C library would send it, but stamped by the server with the
// host's clock.
std::string logident;
// What openlog and setlogmask set, with the C library's defaults: the user facility, and a mask
// with one bit for each of the eight priorities, all let through.
int logoption;
int logfacility = LOG_USER;
int logmask = 0xff;

void sendlog(int pri, const char *fmt, va_list ap)
{
    // The mask is tested first, so a suppressed message costs no call to the server. LOG_INFO, for
    // instance, is priority 6 and needs bit 0x40.
    if ((LOG_MASK(LOG_PRI(pri)) & logmask) == 0)
        return;
    // A priority without a facility gets the default one from openlog; one that names its own
    // facility keeps it.
    if ((pri & LOG_FACMASK) == 0)
        pri |= logfacility;
    const std::string ident = logident.empty() ? program_invocation_short_name : logident;
    // The name is cut to 64 bytes and ended with a NUL, and the message text follows directly, so
    // the server can split the data at the first NUL.
    std::size_t n = std::min(ident.size(), std::size_t{64});
    std::memcpy(req.data, ident.data(), n);
    req.data[n++] = '\0';
    int w = vsnprintf(req.data + n, sim::MAXDATA - n, fmt, ap);
    if (w < 0)
        w = 0;
    // vsnprintf returns the length the text would have had, not what fitted, so the sum is cut to
    // the bytes really in the buffer. The last byte of a full buffer is the NUL, which is not
    // sent.
    std::size_t total = std::min(n + static_cast<std::size_t>(w), sim::MAXDATA - 1);
    req.a = pri;
    // The process id is sent only when openlog asked for it with LOG_PID; -1 means that the line
    // carries none.
    req.b = (logoption & LOG_PID) ? getpid() : -1;
    call(sim::OP_SYSLOG, total);
}

void sendwtmp(int type, pid_t pid, const char *line, const char *user, const char *hostname,
              size_t linelen, size_t userlen, size_t hostlen)
{
    // Three fields, each NUL-terminated.
    std::size_t n = 0;
    for (auto [s, cap] : {std::pair{line, linelen}, {user, userlen}, {hostname, hostlen}}) {
        // Fields of a utmp record need not end in a NUL when they are full, so the length is
        // searched only up to the field's size. A null string counts as empty.
        std::size_t l = s ? strnlen(s, cap) : 0;
        std::memcpy(req.data + n, s ? s : "", l);
        n += l;
        req.data[n++] = '\0';
    }
    req.a = type;
    req.b = pid;
    call(sim::OP_WTMP, n);
}

int adjtimexcall(timex *tx)
{
    // The values are listed in the order of the members of timexfields, so a change to that
    // structure has to be followed here.
    sim::timexfields f{tx->modes,    tx->status,   tx->offset,  tx->freq,
                       tx->maxerror, tx->esterror, tx->constant};
    std::memcpy(req.data, &f, sizeof f);
    const sim::answer &a = call(sim::OP_ADJTIMEX, sizeof f);
    if (a.ret < 0) {
        errno = a.err;
        return -1;
    }
    std::memcpy(&f, a.data, sizeof f);
    // Fields are written back only after success, so a refused call leaves the caller's structure
    // as it was. modes is input only and is not touched.
    tx->status = f.status;
    tx->offset = f.offset;
    tx->freq = f.freq;
    tx->maxerror = f.maxerror;
    tx->esterror = f.esterror;
    tx->constant = f.constant;
    // These three are constants of the simulated kernel: a precision of 1 us, a frequency
    // tolerance of 500 ppm in units of 2^-16 ppm, which is 32768000, and a tick of 10000 us.
    tx->precision = 1;
    tx->tolerance = 500 << 16;
    tx->tick = 10000;
    // Read after the call, so that the time returned already includes a step or other change that
    // this very request made.
    const timespec now = tots(realtime_ns);
    tx->time.tv_sec = now.tv_sec;
    // The field is named for microseconds but carries nanoseconds when the caller asked for them
    // with ADJ_NANO: 250000000 ns is given as 250000000 then, and as 250000 otherwise.
    tx->time.tv_usec = (tx->modes & ADJ_NANO) ? now.tv_nsec : now.tv_nsec / 1000;
    return static_cast<int>(a.ret);
}

int settimecall(int64_t ns)
{
    req.a = ns;
    return static_cast<int>(result(call(sim::OP_SETTIME)));
}

// Finds an interface in the host's description by name, comparing at most IFNAMSIZ bytes, the size
// of a name in an ifreq. Null means that the host has no such interface.
const sim::ifdesc *iface(const char *name)
{
    for (int i = 0; i < host.nifs; i++)
        if (strncmp(host.ifs[i].name, name, IFNAMSIZ) == 0)
            return &host.ifs[i];
    return nullptr;
}

void putaddr(sockaddr *sa, in_addr_t addr)
{
    // Built in a local and copied, so that the family, a zero port and the padding are all set at
    // once and the caller's structure is not written through a pointer of another type.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr;
    std::memcpy(sa, &in, sizeof in);
}

int simioctl(simfd &f, unsigned long request, void *arg)
{
    if (request == SIOCGIFCONF) {
        auto *ifc = static_cast<ifconf *>(arg);
        // Only whole entries count. With entries of 40 bytes, a buffer of 100 has room for 2, and
        // a host with 3 interfaces then gets 2 entries and a returned length of 80.
        int room = ifc->ifc_len / static_cast<int>(sizeof(ifreq));
        int n = std::min(room, host.nifs);
        // A null buffer asks how much room the full list needs, so the size for all interfaces is
        // returned without writing any.
        if (ifc->ifc_buf == nullptr) {
            ifc->ifc_len = host.nifs * static_cast<int>(sizeof(ifreq));
            return 0;
        }
        for (int i = 0; i < n; i++) {
            ifreq r{};
            std::memcpy(r.ifr_name, host.ifs[i].name, IFNAMSIZ);
            putaddr(&r.ifr_addr, host.ifs[i].addr);
            std::memcpy(ifc->ifc_buf + i * sizeof(ifreq), &r, sizeof r);
        }
        ifc->ifc_len = n * static_cast<int>(sizeof(ifreq));
        return 0;
    }
    if (request == FIONREAD) {
        req.sid = f.sid;
        long n = result(call(sim::OP_PENDING));
        if (n < 0)
            return -1;
        *static_cast<int *>(arg) = static_cast<int>(n);
        return 0;
    }
    if (request == FIONBIO) {
        // Changes only the table entry. The server learns of the mode with each receive, in
        // simrecv, so there is nothing to send now.
        f.nonblock = *static_cast<int *>(arg) != 0;
        return 0;
    }
    auto *r = static_cast<ifreq *>(arg);
    const sim::ifdesc *i = nullptr;
    // The first switch admits the requests that name an interface and looks the name up once; an
    // unknown request ends the process before arg is read as an ifreq. The second one can
    // therefore rely on i being set.
    switch (request) {
    case SIOCGIFFLAGS:
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
        i = iface(r->ifr_name);
        if (i == nullptr) {
            errno = ENODEV;
            return -1;
        }
        break;
    default:
        uncovered("this ioctl on a simulated socket");
    }
    switch (request) {
    case SIOCGIFFLAGS:
        r->ifr_flags = static_cast<short>(i->flags);
        return 0;
    case SIOCGIFADDR:
        putaddr(&r->ifr_addr, i->addr);
        return 0;
    case SIOCGIFNETMASK:
        putaddr(&r->ifr_netmask, i->mask);
        return 0;
    case SIOCGIFBRDADDR:
        // The broadcast address exists only on an interface flagged for it, and likewise the peer
        // address below on a point-to-point one. Asking for the other kind is an error, not a zero
        // address.
        if (!(i->flags & IFF_BROADCAST)) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        putaddr(&r->ifr_broadaddr, i->broadaddr);
        return 0;
    default:  // SIOCGIFDSTADDR
        if (!(i->flags & IFF_POINTOPOINT)) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        putaddr(&r->ifr_dstaddr, i->dstaddr);
        return 0;
    }
}

template <typename F>
F realcall(const char *name)
{
    // RTLD_NEXT looks past this library for the definition that it hides. Callers keep the result
    // in a static, so the search is made once for each function.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// ---------------------------------------------------------------------------
// The interposed calls

extern "C" {

// -- reading the clock

int gettimeofday(timeval *__restrict given, void *__restrict tz) noexcept
{
    timeval *tv = given;
    asm("" : "+r"(tv));  // declared non-null, but a null one is legal
    if (!connected)
        hello();
    // The zone is given as zero minutes from UTC with no summer time.
    if (tz)
        std::memset(tz, 0, sizeof(struct timezone));
    if (tv) {
        timespec ts = tots(realtime_ns);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

int clock_gettime(clockid_t id, timespec *ts) noexcept
{
    if (!connected)
        hello();
    *ts = tots(clockof(id));
    return 0;
}

int clock_getres(clockid_t, timespec *res) noexcept
{
    // Claims a resolution of 1 ns for any clock, matching the nanosecond counts that the server
    // sends. A null res is allowed.
    if (res)
        *res = timespec{0, 1};
    return 0;
}

time_t time(time_t *t) noexcept
{
    if (!connected)
        hello();
    time_t now = tots(realtime_ns).tv_sec;
    if (t)
        *t = now;
    return now;
}

int timespec_get(timespec *ts, int base) noexcept
{
    if (base != TIME_UTC)
        return 0;
    clock_gettime(CLOCK_REALTIME, ts);
    return base;
}

struct simtimeb {
    time_t time;
    unsigned short millitm;
    short timezone;
    short dstflag;
};
int ftime(simtimeb *tb) noexcept
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *tb = simtimeb{ts.tv_sec, static_cast<unsigned short>(ts.tv_nsec / 1000000), 0, 0};
    return 0;
}

clock_t times(tms *buf) noexcept
{
    if (!connected)
        hello();
    if (buf)
        std::memset(buf, 0, sizeof *buf);
    // Ticks of 10 ms, 100 to the second, counted on the monotonic clock so that steps do not show:
    // 2.5 s gives 250.
    return static_cast<clock_t>(mono_ns / (NS / 100));
}

// Processor time stands at zero, in line with clockof and times: computing takes no simulated
// time.
clock_t clock() noexcept { return 0; }

int getrusage(int, rusage *usage) noexcept
{
    std::memset(usage, 0, sizeof *usage);
    return 0;
}

// The header names this ntp_gettimex.
int ntp_gettime(ntptimeval *ntv) noexcept
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::memset(ntv, 0, sizeof *ntv);
    ntv->time.tv_sec = now.tv_sec;
    ntv->time.tv_usec = now.tv_nsec / 1000;
    return TIME_OK;
}

// -- setting and slewing it

int settimeofday(const timeval *tv, const struct timezone *) noexcept
{
    // Without a time, the call could only set the time zone, which is not simulated; it succeeds
    // and changes nothing.
    if (!tv)
        return 0;
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    return settimecall(tons(tv));
}

int clock_settime(clockid_t id, const timespec *ts) noexcept
{
    // Only the real-time clock can be set. The range check on the nanoseconds is made here, so a
    // malformed time does not reach the server.
    if (id != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= NS) {
        errno = EINVAL;
        return -1;
    }
    return settimecall(tons(ts));
}

int stime(const time_t *t) noexcept { return settimecall(*t * NS); }

int adjtime(const timeval *delta, timeval *olddelta) noexcept
{
    // The C library's limits and its split of the old delta.
    constexpr long max_sec = INT32_MAX / 1000000L - 2, min_sec = INT32_MIN / 1000000L + 2;
    // b says whether a new delta is given. It has to be cleared here because a call that only asks
    // for the pending slew sets neither a nor b afterwards.
    req.b = 0;
    if (delta) {
        // Whole seconds in tv_usec are carried over before the limit is tested, so 0 s and 2500000
        // us count as 2 s and 500000 us. The limits come to 2145 s either way.
        long sec = delta->tv_sec + delta->tv_usec / 1000000L;
        long usec = delta->tv_usec % 1000000L;
        if (sec > max_sec || sec < min_sec) {
            errno = EINVAL;
            return -1;
        }
        req.a = sec * 1000000L + usec;
        req.b = 1;
    }
    const sim::answer &a = call(sim::OP_ADJTIME);
    if (result(a) < 0)
        return -1;
    if (olddelta) {
        // Both parts keep the sign of the whole, since division rounds toward zero: -1500000 us is
        // returned as -1 s and -500000 us.
        olddelta->tv_sec = a.a / 1000000L;
        olddelta->tv_usec = a.a % 1000000L;
    }
    return 0;
}

int adjtimex(timex *tx) noexcept { return adjtimexcall(tx); }
int ntp_adjtime(timex *tx) noexcept { return adjtimexcall(tx); }

int clock_adjtime(clockid_t id, timex *tx) noexcept
{
    if (id != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    return adjtimexcall(tx);
}

// -- waiting

int select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *timeout)
{
    std::vector<sim::waitentry> entries;
    // Entries are collected in rising order of descriptor number, which the second loop needs to
    // match them up again.
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++) {
        int16_t ev = 0;
        if (r && FD_ISSET(fd, r))
            ev |= POLLIN;
        if (w && FD_ISSET(fd, w))
            ev |= POLLOUT;
        if (e && FD_ISSET(fd, e))
            ev |= POLLPRI;
        if (ev == 0)
            continue;
        // The server cannot watch a real descriptor, and waiting for one in the kernel would take
        // real time, so a mixed set ends the process.
        simfd *f = simof(fd);
        if (f == nullptr)
            uncovered("select on a descriptor that is not a simulated socket");
        entries.push_back({f->sid, ev, 0});
    }
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000)) {
        errno = EINVAL;
        return -1;
    }
    // Taken before the wait because simwait moves mono_ns; the difference afterwards is the
    // simulated time that went by.
    const int64_t before = mono_ns;
    const int64_t limit = tons(timeout);
    int n = simwait(entries, limit);
    if (n < 0)
        return -1;
    // The sets are cleared only once the wait has succeeded, so that after a failure the caller
    // still has the descriptors it asked about.
    if (r)
        FD_ZERO(r);
    if (w)
        FD_ZERO(w);
    if (e)
        FD_ZERO(e);
    int count = 0;
    std::size_t k = 0;
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE && k < entries.size(); fd++) {
        simfd *f = simof(fd);
        // k stays at the next unmatched entry. A simulated socket that was in none of the sets has
        // another server number than that entry and is passed over.
        if (f == nullptr || entries[k].sid != f->sid)
            continue;
        const sim::waitentry &we = entries[k++];
        // An error or a hang-up also counts as readable, so that a caller waiting only to read
        // wakes up and gets the error from its receive.
        if (r && (we.revents & (POLLIN | POLLERR | POLLHUP))) {
            FD_SET(fd, r);
            // The result counts bits set, not descriptors: a socket that is ready both to read and
            // to write adds 2.
            count++;
        }
        if (w && (we.revents & POLLOUT)) {
            FD_SET(fd, w);
            count++;
        }
        if (e && (we.revents & POLLPRI)) {
            FD_SET(fd, e);
            count++;
        }
    }
    if (timeout) {
        // As Linux does: the time that was left.
        int64_t left = std::max<int64_t>(0, limit - (mono_ns - before));
        // If 0.5 s of a 2 s timeout went by, the caller finds 1 s and 500000 us here. A null
        // timeout skips this step.
        timeout->tv_sec = left / NS;
        timeout->tv_usec = (left % NS) / 1000;
    }
    return count;
}

int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const timespec *timeout, const sigset_t *)
{
    // select writes the remaining time into its argument, so it gets a local copy and the caller's
    // const timeout stays as it was. The copy holds whole microseconds: 1500 ns becomes 1 us.
    timeval tv, *tvp = nullptr;
    if (timeout) {
        tv.tv_sec = timeout->tv_sec;
        tv.tv_usec = timeout->tv_nsec / 1000;
        tvp = &tv;
    }
    return select(nfds, r, w, e, tvp);
}

static int pollwith(pollfd *p, nfds_t n, int64_t timeout_ns)
{
    std::vector<sim::waitentry> entries;
    for (nfds_t i = 0; i < n; i++) {
        // Cleared before the wait, so that an entry with a negative descriptor, which poll
        // ignores, reports nothing.
        p[i].revents = 0;
        if (p[i].fd < 0)
            continue;
        simfd *f = simof(p[i].fd);
        if (f == nullptr)
            uncovered("poll on a descriptor that is not a simulated socket");
        entries.push_back({f->sid, p[i].events, 0});
    }
    if (simwait(entries, timeout_ns) < 0)
        return -1;
    int count = 0;
    std::size_t k = 0;
    for (nfds_t i = 0; i < n; i++) {
        if (p[i].fd < 0)
            continue;
        // k advances only for entries that were sent, so the skipping of negative descriptors must
        // be the same in both loops.
        p[i].revents = entries[k++].revents;
        count += p[i].revents != 0;
    }
    return count;
}

int poll(pollfd *p, nfds_t n, int timeout_ms)
{
    // Any negative timeout means no limit, and it is brought to the one value, -1, that simwait
    // knows.
    return pollwith(p, n, timeout_ms < 0 ? -1 : int64_t{timeout_ms} * 1000000);
}

int ppoll(pollfd *p, nfds_t n, const timespec *timeout, const sigset_t *)
{
    return pollwith(p, n, tons(timeout));
}

// The C library's checked forms, which a program built with _FORTIFY_SOURCE
// calls in place of the plain ones: their reserved names are the library's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __poll_chk(pollfd *p, nfds_t n, int timeout_ms, size_t) { return poll(p, n, timeout_ms); }

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __ppoll_chk(pollfd *p, nfds_t n, const timespec *timeout, const sigset_t *s, size_t)
{
    return ppoll(p, n, timeout, s);
}

int nanosleep(const timespec *req_, timespec *rem)
{
    // The range is checked before any time passes, so a bad request fails at once and does not
    // move the clock.
    if (req_->tv_nsec < 0 || req_->tv_nsec >= NS || req_->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    sleepfor(tons(req_));
    if (rem)
        *rem = timespec{0, 0};
    return 0;
}

int clock_nanosleep(clockid_t id, int flags, const timespec *req_, timespec *rem)
{
    if (!connected)
        hello();
    int64_t ns = tons(req_);
    // An absolute deadline becomes a duration on the clock it names: a deadline of 10 s with the
    // clock at 7 s sleeps for 3 s. The wait itself is measured on the monotonic clock.
    if (flags & TIMER_ABSTIME)
        ns -= clockof(id);
    sleepfor(ns);
    if (rem)
        *rem = timespec{0, 0};
    return 0;
}

int usleep(useconds_t us)
{
    sleepfor(int64_t{us} * 1000);
    return 0;
}

unsigned int sleep(unsigned int s)
{
    sleepfor(int64_t{s} * NS);
    return 0;
}

// Timers and the waits that follow would be driven by the kernel's real clock, which runs on while
// simulated time stands still, so using one ends the process. To support one, give it a server
// call as select and poll have.
unsigned int alarm(unsigned int) { uncovered("alarm"); }
useconds_t ualarm(useconds_t, useconds_t) { uncovered("ualarm"); }
int setitimer(int, const itimerval *, itimerval *) noexcept { uncovered("setitimer"); }
int getitimer(int, itimerval *) noexcept { uncovered("getitimer"); }
int timer_create(clockid_t, sigevent *, timer_t *) noexcept { uncovered("timer_create"); }
int timer_settime(timer_t, int, const itimerspec *, itimerspec *) noexcept
{
    uncovered("timer_settime");
}
int timerfd_create(int, int) noexcept { uncovered("timerfd_create"); }
int timerfd_settime(int, int, const itimerspec *, itimerspec *) noexcept
{
    uncovered("timerfd_settime");
}
int epoll_create(int) noexcept { uncovered("epoll_create"); }
int epoll_create1(int) noexcept { uncovered("epoll_create1"); }
int epoll_wait(int, epoll_event *, int, int) { uncovered("epoll_wait"); }
int epoll_pwait(int, epoll_event *, int, int, const sigset_t *) { uncovered("epoll_pwait"); }
int sigtimedwait(const sigset_t *, siginfo_t *, const timespec *) { uncovered("sigtimedwait"); }
int sigwaitinfo(const sigset_t *, siginfo_t *) { uncovered("sigwaitinfo"); }
int pause() { uncovered("pause"); }
int pthread_cond_timedwait(void *, void *, const timespec *)
{
    uncovered("pthread_cond_timedwait");
}
int sem_timedwait(void *, const timespec *) { uncovered("sem_timedwait"); }

// -- processes: a simulated daemon stays in the foreground, the server's child

pid_t fork() noexcept { uncovered("fork"); }
pid_t vfork() noexcept { uncovered("vfork"); }
int daemon(int, int) noexcept { uncovered("daemon (start the daemon with -d)"); }
// These need their own entries besides fork: the C library can start a process for them from
// inside, without going through the symbols replaced here.
int system(const char *) { uncovered("system"); }
FILE *popen(const char *, const char *) { uncovered("popen"); }
int posix_spawn(pid_t *, const char *, const void *, const void *, char *const[], char *const[])
{
    uncovered("posix_spawn");
}
int posix_spawnp(pid_t *, const char *, const void *, const void *, char *const[], char *const[])
{
    uncovered("posix_spawnp");
}

// -- the host's identity

int gethostname(char *name, size_t len) noexcept
{
    if (!connected)
        hello();
    size_t n = strnlen(host.hostname, sizeof host.hostname);
    // The name must fit with its NUL, so a host called "alpha" needs 6 bytes. A name that does not
    // fit is an error and is not cut.
    if (n + 1 > len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, host.hostname, n + 1);
    return 0;
}

int sethostname(const char *, size_t) noexcept { uncovered("sethostname"); }

int uname(utsname *u) noexcept
{
    static auto real = realcall<int (*)(utsname *)>("uname");
    if (!connected)
        hello();
    // The kernel fills in the system name, release and machine; only the node name is replaced, so
    // that it agrees with gethostname.
    int r = real(u);
    if (r == 0)
        std::snprintf(u->nodename, sizeof u->nodename, "%s", host.hostname);
    return r;
}

int getifaddrs(ifaddrs **) noexcept { uncovered("getifaddrs"); }
struct if_nameindex *if_nameindex() noexcept { uncovered("if_nameindex"); }

// -- randomness from the host's seed

ssize_t getrandom(void *buf, size_t len, unsigned int) noexcept
{
    if (!connected)
        hello();
    fillrandom(buf, len);
    // The request is filled whole and without waiting, so callers that loop over short results
    // finish in one round.
    return static_cast<ssize_t>(len);
}

int getentropy(void *buf, size_t len)
{
    getrandom(buf, len, 0);
    return 0;
}

uint32_t arc4random() noexcept
{
    if (!connected)
        hello();
    return static_cast<uint32_t>(nextrandom());
}

void arc4random_buf(void *buf, size_t n) noexcept { getrandom(buf, n, 0); }

uint32_t arc4random_uniform(uint32_t bound) noexcept
{
    return bound ? static_cast<uint32_t>(nextrandom() % bound) : 0;
}

// std::random_device::_M_getval(): the C++ library may read the processor's
// random instructions, which no preload can reach.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
unsigned int _ZNSt13random_device9_M_getvalEv(void *)
{
    if (!connected)
        hello();
    return static_cast<unsigned int>(nextrandom());
}

// -- sockets

int socket(int domain, int type, int protocol) noexcept
{
    static auto real = realcall<int (*)(int, int, int)>("socket");
    // Local and netlink sockets go to the real kernel. Their descriptors have no entry in the
    // table, so later calls on them pass through as well.
    if (domain == AF_UNIX || domain == AF_NETLINK)
        return real(domain, type, protocol);
    if (domain != AF_INET)
        uncovered("a socket of another address family than IPv4");
    // Linux passes SOCK_NONBLOCK and SOCK_CLOEXEC in the same argument as the type; masking the
    // low four bits leaves the type alone.
    int kind = type & 0xf;
    bool udp = kind == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP);
    bool icmp = kind == SOCK_RAW && protocol == IPPROTO_ICMP;
    if (!udp && !icmp)
        uncovered("an IPv4 socket other than UDP or raw ICMP");
    req.a = kind;
    req.b = protocol;
    long sid = result(call(sim::OP_SOCKET));
    if (sid < 0)
        return -1;
    int fd = placeholder(type & SOCK_CLOEXEC);
    if (fd < 0 || fd >= MAXFD) {
        // The server's socket already exists at this point, so it has to be closed again or it
        // would stay open with no descriptor leading to it. errno is set last, because the calls
        // in between may change it.
        req.sid = static_cast<int>(sid);
        call(sim::OP_CLOSE);
        if (fd >= 0)
            syscall(SYS_close, fd);
        errno = EMFILE;
        return -1;
    }
    // From here on simof() finds the number, and calls on it go to the server instead of the
    // kernel.
    fds[fd] = simfd{static_cast<int>(sid), (type & SOCK_NONBLOCK) != 0, kind};
    return fd;
}

int socketpair(int domain, int type, int protocol, int sv[2]) noexcept
{
    static auto real = realcall<int (*)(int, int, int, int *)>("socketpair");
    if (domain != AF_UNIX)
        uncovered("socketpair of another family than AF_UNIX");
    return real(domain, type, protocol, sv);
}

int bind(int fd, const sockaddr *addr, socklen_t len) noexcept
{
    static auto real = realcall<int (*)(int, const sockaddr *, socklen_t)>("bind");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, addr, len);
    // Only a complete IPv4 address is accepted, since noteaddr would send a shorter one as all
    // zeros.
    if (addr == nullptr || len < sizeof(sockaddr_in) || addr->sa_family != AF_INET) {
        errno = EINVAL;
        return -1;
    }
    req.sid = f->sid;
    noteaddr(req, addr, len);
    return static_cast<int>(result(call(sim::OP_BIND)));
}

int connect(int fd, const sockaddr *addr, socklen_t len)
{
    static auto real = realcall<int (*)(int, const sockaddr *, socklen_t)>("connect");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, addr, len);
    // What the connection means is left to the server: send() later passes no address and relies
    // on the peer set here.
    req.sid = f->sid;
    noteaddr(req, addr, len);
    return static_cast<int>(result(call(sim::OP_CONNECT)));
}

int listen(int fd, int backlog) noexcept
{
    static auto real = realcall<int (*)(int, int)>("listen");
    if (simof(fd))
        uncovered("listen on a simulated socket");
    return real(fd, backlog);
}

int shutdown(int fd, int how) noexcept
{
    static auto real = realcall<int (*)(int, int)>("shutdown");
    if (simof(fd))
        uncovered("shutdown of a simulated socket");
    return real(fd, how);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept
{
    static auto real = realcall<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, level, name, value, len);
    // The options that the server is asked to handle. Any other ends the process, so that a
    // program does not go on believing in a setting that has no effect; an option supported later
    // on the server has to be added here too.
    bool plain =
        (level == SOL_SOCKET && (name == SO_BROADCAST || name == SO_REUSEADDR ||
                                 name == SO_REUSEPORT || name == SO_RCVBUF || name == SO_SNDBUF ||
                                 name == SO_PRIORITY || name == SO_TIMESTAMPNS)) ||
        (level == IPPROTO_IP &&
         (name == IP_RECVERR || name == IP_TTL || name == IP_TOS || name == IP_MULTICAST_LOOP));
    if (!plain)
        uncovered("this socket option on a simulated socket");
    if (value == nullptr || len < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    req.sid = f->sid;
    req.a = level;
    req.b = name;
    int v;
    // Copied because the caller's buffer need not be aligned for an int. Only the first int of the
    // value is sent.
    std::memcpy(&v, value, sizeof v);
    req.c = v;
    return static_cast<int>(result(call(sim::OP_SETSOCKOPT)));
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *len) noexcept
{
    static auto real = realcall<int (*)(int, int, int, void *, socklen_t *)>("getsockopt");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, level, name, value, len);
    if (value == nullptr || len == nullptr || *len < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    // Answered from the table: it holds the type without the non-blocking and close-on-exec bits,
    // and the kernel could tell only about the placeholder.
    if (level == SOL_SOCKET && name == SO_TYPE) {
        std::memcpy(value, &f->type, sizeof(int));
        *len = sizeof(int);
        return 0;
    }
    req.sid = f->sid;
    req.a = level;
    req.b = name;
    const sim::answer &a = call(sim::OP_GETSOCKOPT);
    if (result(a) < 0)
        return -1;
    int v = static_cast<int>(a.a);
    std::memcpy(value, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

int getsockname(int fd, sockaddr *addr, socklen_t *len) noexcept
{
    static auto real = realcall<int (*)(int, sockaddr *, socklen_t *)>("getsockname");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, addr, len);
    req.sid = f->sid;
    // One server operation serves both address queries: a is 0 for the socket's own address and 1,
    // in getpeername, for the peer's.
    req.a = 0;
    const sim::answer &a = call(sim::OP_GETSOCKNAME);
    if (result(a) < 0)
        return -1;
    giveaddr(a, addr, len);
    return 0;
}

int getpeername(int fd, sockaddr *addr, socklen_t *len) noexcept
{
    static auto real = realcall<int (*)(int, sockaddr *, socklen_t *)>("getpeername");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, addr, len);
    req.sid = f->sid;
    req.a = 1;
    const sim::answer &a = call(sim::OP_GETSOCKNAME);
    if (result(a) < 0)
        return -1;
    giveaddr(a, addr, len);
    return 0;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen)
{
    static auto real =
        realcall<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>(
            "sendto");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, buf, len, flags, to, tolen);
    return simsend(*f, buf, len, flags, to, tolen);
}

ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    static auto real = realcall<ssize_t (*)(int, const void *, size_t, int)>("send");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, buf, len, flags);
    return simsend(*f, buf, len, flags, nullptr, 0);
}

ssize_t sendmsg(int fd, const msghdr *m, int flags)
{
    static auto real = realcall<ssize_t (*)(int, const msghdr *, int)>("sendmsg");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, m, flags);
    // Control data can choose a source address or interface for a datagram, and the request has no
    // field for it; sending without it could change where the datagram goes.
    if (m->msg_controllen != 0)
        uncovered("sendmsg with control data on a simulated socket");
    std::vector<char> data;
    // The pieces are joined because they form one datagram, and simsend takes a single buffer. A
    // null msg_name becomes a send to the connected peer.
    for (size_t i = 0; i < m->msg_iovlen; i++) {
        const char *p = static_cast<const char *>(m->msg_iov[i].iov_base);
        data.insert(data.end(), p, p + m->msg_iov[i].iov_len);
    }
    return simsend(*f, data.data(), data.size(), flags, static_cast<const sockaddr *>(m->msg_name),
                   m->msg_namelen);
}

int sendmmsg(int fd, mmsghdr *, unsigned int, int)
{
    if (simof(fd))
        uncovered("sendmmsg on a simulated socket");
    // On other descriptors the call reports itself as not implemented, so a caller prepared for
    // older kernels falls back to single sends.
    errno = ENOSYS;
    return -1;
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from, socklen_t *fromlen)
{
    static auto real =
        realcall<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, buf, len, flags, from, fromlen);
    return simrecv(*f, buf, len, flags, from, fromlen);
}

ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    static auto real = realcall<ssize_t (*)(int, void *, size_t, int)>("recv");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, buf, len, flags);
    return simrecv(*f, buf, len, flags, nullptr, nullptr);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
ssize_t __recv_chk(int fd, void *buf, size_t len, size_t, int flags)
{
    return recv(fd, buf, len, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t, int flags, sockaddr *from,
                       socklen_t *fromlen)
{
    return recvfrom(fd, buf, len, flags, from, fromlen);
}

ssize_t recvmsg(int fd, msghdr *m, int flags)
{
    static auto real = realcall<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    simfd *f = simof(fd);
    if (f == nullptr)
        return real(fd, m, flags);
    // Received into a buffer of the largest size first and spread over the caller's pieces
    // afterwards, so that a datagram longer than those pieces can be noticed and flagged.
    std::vector<char> buf(sim::MAXDATA);
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    int64_t stamp = -1;
    ssize_t n = simrecv(*f, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr *>(&from),
                        &fromlen, &stamp);
    if (n < 0)
        return -1;
    std::size_t left = static_cast<std::size_t>(n), off = 0;
    std::size_t room = 0;
    for (size_t i = 0; i < m->msg_iovlen && left > 0; i++) {
        std::size_t take = std::min(left, m->msg_iov[i].iov_len);
        std::memcpy(m->msg_iov[i].iov_base, buf.data() + off, take);
        off += take;
        left -= take;
    }
    // Needs its own loop: the one above stops when the data runs out, while room must count all
    // pieces.
    for (size_t i = 0; i < m->msg_iovlen; i++)
        room += m->msg_iov[i].iov_len;
    if (m->msg_name) {
        std::memcpy(m->msg_name, &from, std::min<socklen_t>(m->msg_namelen, sizeof from));
        m->msg_namelen = sizeof from;
    }
    m->msg_flags = static_cast<std::size_t>(n) > room ? MSG_TRUNC : 0;
    // SO_TIMESTAMPNS: the arrival on the host's clock, as the kernel gives it.
    const std::size_t given = m->msg_controllen;
    // Set to 0 at first, so that a caller finds no control message unless one is written below.
    // The size it offered was saved in given before this.
    m->msg_controllen = 0;
    if (stamp >= 0 && m->msg_control != nullptr) {
        // A buffer too small for the stamp gets none, and MSG_CTRUNC says so; the datagram itself
        // is still delivered.
        if (given < CMSG_SPACE(sizeof(timespec))) {
            m->msg_flags |= MSG_CTRUNC;
        } else {
            auto *c = static_cast<cmsghdr *>(m->msg_control);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_TIMESTAMPNS;
            c->cmsg_len = CMSG_LEN(sizeof(timespec));
            const timespec ts = tots(stamp);
            std::memcpy(CMSG_DATA(c), &ts, sizeof ts);
            m->msg_controllen = CMSG_SPACE(sizeof(timespec));
        }
    }
    // For a datagram of 100 bytes and pieces of 48 in all, the result is 48, or 100 if the caller
    // passed MSG_TRUNC to learn the true length.
    return (flags & MSG_TRUNC) ? n : static_cast<ssize_t>(std::min<std::size_t>(n, room));
}

int recvmmsg(int fd, mmsghdr *, unsigned int, int, timespec *)
{
    if (simof(fd))
        uncovered("recvmmsg on a simulated socket");
    errno = ENOSYS;
    return -1;
}

ssize_t read(int fd, void *buf, size_t len)
{
    // Works before the greeting too: the table is then empty, so a read made early in loading goes
    // directly to the kernel without a symbol lookup.
    simfd *f = simof(fd);
    if (f == nullptr)
        return syscall(SYS_read, fd, buf, len);
    return simrecv(*f, buf, len, 0, nullptr, nullptr);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
ssize_t __read_chk(int fd, void *buf, size_t len, size_t) { return read(fd, buf, len); }

ssize_t write(int fd, const void *buf, size_t len)
{
    simfd *f = simof(fd);
    if (f == nullptr)
        return syscall(SYS_write, fd, buf, len);
    return simsend(*f, buf, len, 0, nullptr, 0);
}

int close(int fd)
{
    // Refused as though the descriptor were not open, which a program that closes a whole range of
    // numbers takes in its stride.
    if (protectedfd(fd)) {
        errno = EBADF;
        return -1;
    }
    if (simfd *f = simof(fd)) {
        // The server's socket is closed and the entry emptied before the number is given back. A
        // stale entry would make the next real file that gets this number look like a simulated
        // socket.
        req.sid = f->sid;
        call(sim::OP_CLOSE);
        *f = simfd{};
    }
    return static_cast<int>(syscall(SYS_close, fd));
}

int dup(int fd) noexcept
{
    // The table ties one number to one server socket and keeps no count of users, so closing
    // either of two copies would end the socket for both.
    if (simof(fd))
        uncovered("dup of a simulated socket");
    return static_cast<int>(syscall(SYS_dup, fd));
}

int dup2(int fd, int to) noexcept
{
    // The target matters as well: replacing a simulated socket's placeholder in the kernel would
    // leave its table entry behind, pointing at the server for what is now another file.
    if (simof(fd) || simof(to))
        uncovered("dup2 with a simulated socket");
    if (protectedfd(to)) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(syscall(SYS_dup2, fd, to));
}

int dup3(int fd, int to, int flags) noexcept
{
    if (simof(fd) || simof(to))
        uncovered("dup3 with a simulated socket");
    if (protectedfd(to)) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(syscall(SYS_dup3, fd, to, flags));
}

static int fcntlwith(int fd, int cmd, long arg)
{
    simfd *f = simof(fd);
    if (f == nullptr) {
        // The flags of the server's connection can be read but not changed, and it cannot be
        // duplicated.
        if (protectedfd(fd) && cmd != F_GETFD && cmd != F_GETFL) {
            errno = EBADF;
            return -1;
        }
        return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    }
    switch (cmd) {
    // Close-on-exec belongs to the descriptor, and the placeholder is a real one, so the kernel
    // can keep this flag. The file status flags in the next cases are kept in the table.
    case F_GETFD:
    case F_SETFD:
        return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    case F_GETFL:
        return O_RDWR | (f->nonblock ? O_NONBLOCK : 0);
    case F_SETFL:
        // Only the non-blocking bit is taken over, and simrecv passes it on with the next receive.
        f->nonblock = (arg & O_NONBLOCK) != 0;
        return 0;
    default:
        uncovered("this fcntl on a simulated socket");
    }
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return fcntlwith(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return fcntlwith(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (simfd *f = simof(fd))
        return simioctl(*f, request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

// -- syslog, stamped by the server with the host's clock

void openlog(const char *ident, int option, int facility)
{
    // The text is copied into a string of the library's own, so the caller may reuse its buffer.
    // An empty name makes sendlog use the program's name.
    logident = ident ? ident : "";
    logoption = option;
    if (facility != 0)
        logfacility = facility;
}

// Messages go over the server's connection, so there is no log socket to close.
void closelog() {}

int setlogmask(int mask)
{
    int old = logmask;
    // A mask of 0 only asks for the current one, as in the C library.
    if (mask != 0)
        logmask = mask;
    return old;
}

void vsyslog(int pri, const char *fmt, va_list ap) { sendlog(pri, fmt, ap); }

void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendlog(pri, fmt, ap);
    va_end(ap);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void __syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendlog(pri, fmt, ap);
    va_end(ap);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void __vsyslog_chk(int pri, int, const char *fmt, va_list ap) { sendlog(pri, fmt, ap); }

// -- wtmp records go to the host's record

void logwtmp(const char *line, const char *name, const char *hostname) noexcept
{
    // A record with a user name marks a login, and one with a null or empty name marks the end of
    // a session on that line.
    int type = name && *name ? USER_PROCESS : DEAD_PROCESS;
    sendwtmp(type, getpid(), line, name, hostname, UT_LINESIZE, UT_NAMESIZE, UT_HOSTSIZE);
}

void updwtmp(const char *, const utmp *ut) noexcept
{
    // The file name is ignored: records go to the host's record on the server. The field sizes are
    // passed along because a full field has no NUL.
    sendwtmp(ut->ut_type, ut->ut_pid, ut->ut_line, ut->ut_user, ut->ut_host, sizeof ut->ut_line,
             sizeof ut->ut_user, sizeof ut->ut_host);
}

void updwtmpx(const char *, const utmpx *ut)
{
    sendwtmp(ut->ut_type, ut->ut_pid, ut->ut_line, ut->ut_user, ut->ut_host, sizeof ut->ut_line,
             sizeof ut->ut_user, sizeof ut->ut_host);
}

// These would change the real login records of the machine that runs the simulation.
utmp *pututline(const utmp *) noexcept { uncovered("pututline"); }
utmpx *pututxline(const utmpx *) { uncovered("pututxline"); }
void login(const utmp *) noexcept { uncovered("login"); }
int logout(const char *) noexcept { uncovered("logout"); }

}  // extern "C"
