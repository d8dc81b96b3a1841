// labhost: the namespaces of a lab host, and the way into them.
//
//   labhost anchor  OPTIONS            a host: new network, mount and UTS
//                                      namespaces; stays as the host's syslog
//                                      listener and ICMP timestamp responder
//   labhost switch                     a bare network namespace for bridges
//   labhost isolate OPTIONS -- CMD...  a host for one command; its exit status
//   labhost exec --pid PID OPTIONS -- CMD...
//                                      runs CMD inside the host anchored by PID,
//                                      in the caller's directory
//   labhost ptp PID1 NAME1 PID2 NAME2  a point-to-point link (a tun device in
//                                      each namespace, relayed by this process)
//
// Anchors and links end when their standard input reaches end of file or
// their parent dies, so a lab vanishes with the process that built it: the
// namespaces have no names and no mount leaves them.
#include "icmpts.h"
#include "vclock_state.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Prints errno as it stands, so call it straight after the call that failed. Status 125 tells
// labhost's own failures from 2 for wrong usage and 127 for a command that cannot be started.
[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "labhost: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

// The lab waits for the "ready" line; if it cannot be written, nobody waits.
void flushout()
{
    // Into a pipe, standard output is fully buffered: without the flush the line would stay in
    // this process while its reader waits.
    if (std::fflush(stdout) != 0)
        die("write error on standard output");
}

[[noreturn]] void usage()
{
    std::fputs(
        "usage: labhost anchor|isolate [--dir DIR] [--hostname NAME] [--services FILE|none]\n"
        "                      [--hosts FILE] [--networks FILE] [--vclock STATE] [--slew "
        "kernel|instant]\n"
        "                      [--offset US] [--drift PPM] [--no-icmp] [--icmp-delay US]\n"
        "                      [--keep] [--env K=V]\n"
        "                      [--] [CMD ARGS...]\n"
        "       labhost switch\n"
        "       labhost exec --pid PID [--guard] [--vclock STATE] [--slew MODE] [--preload LIB] "
        "[--env K=V]... -- "
        "CMD ARGS...\n"
        "       labhost ptp PID1 NAME1 PID2 NAME2\n",
        stderr);
    std::exit(2);
}

// Closes its descriptor at the end of the scope; a negative one means there is none. It cannot be
// copied, so no descriptor is closed twice.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The directory of the running binary, where set_clock_env() looks for the clock library.
// readlink() adds no NUL, so the length it returns marks the end of the path.
std::string self_dir()
{
    std::array<char, PATH_MAX> buf{};
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        die("readlink /proc/self/exe");
    std::string path(buf.data(), static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string current_dir()
{
    std::array<char, PATH_MAX> buf{};
    if (!getcwd(buf.data(), buf.size()))
        die("getcwd");
    return buf.data();
}

// A path as the user gave it, resolved against the directory labhost was
// started from: a host's processes run elsewhere (exec enters the host's
// mount namespace, a daemon may change directory before the clock library
// opens its state file).
std::string absolute(const std::string &path)
{
    // An empty path stays empty, because the options use that for "not given". Otherwise, from
    // /tmp/x, "a/b" becomes /tmp/x/a/b.
    if (path.empty() || path.front() == '/')
        return path;
    return current_dir() + "/" + path;
}

// Replaces the file's contents. fclose() is checked because buffered text may reach the file, and
// fail, only there.
void write_file(const std::string &path, std::string_view text)
{
    FILE *f = std::fopen(path.c_str(), "we");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        die("write " + path);
}

// Puts from over to, which must exist already and be of the same sort, file or directory.
void bind_mount(const std::string &from, const char *to, unsigned long extra = 0)
{
    if (mount(from.c_str(), to, nullptr, MS_BIND | extra, nullptr) < 0)
        die("bind " + from + " on " + to);
}

void set_loopback_up()
{
    fd_guard s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The flags are read first and written back with IFF_UP added, so the others keep their
    // values.
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0)
        die("get flags of lo");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0)
        die("set lo up");
}

// ---------------------------------------------------------------------------
// Options shared by anchor and isolate

struct host_options {
    // Holds the host's log, lib and dev directories, its syslog and its generated files. An anchor
    // requires it; isolate makes a temporary one when it is empty.
    std::string dir;
    std::string hostname = "labhost";
    std::string services;  // empty: the lab's own ("kairon 525/udp")
    std::string hosts;
    std::string networks;
    std::string vclock;  // state file; default DIR/vclock
    std::string slew = "kernel";
    long long offset_us = 0;
    // Kept apart from the value: "--offset 0" sets the offset to zero, while no option leaves the
    // state file as it is.
    bool has_offset = false;
    double drift_ppm = 0;
    bool has_drift = false;
    bool icmp = true;
    long long icmp_delay_us = 0;  // each timestamp reply's round trip inside the host
    bool keep = false;
    std::vector<std::string> env;
    std::vector<char *> cmd;
};

// Options end at "--" or at the first word without leading dashes. Everything from there belongs
// to the command, so the command's own options are not read as labhost's.
host_options parse_host_options(int argc, char **argv, int first)
{
    host_options o;
    for (int i = first; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see the value as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--" || !a.starts_with("--")) {
            // The comparison adds 1 to skip the separator: "-- ls -l" and "ls -l" both give ls and
            // -l.
            o.cmd.assign(argv + i + (a == "--"), argv + argc);
            break;
        }
        if (a == "--dir")
            o.dir = absolute(value());
        else if (a == "--hostname")
            o.hostname = value();
        else if (a == "--services") {
            o.services = value();
            // "none" is a keyword for file_or_default() and must not be turned into a path.
            if (o.services != "none")
                o.services = absolute(o.services);
        } else if (a == "--hosts")
            o.hosts = absolute(value());
        else if (a == "--networks")
            o.networks = absolute(value());
        else if (a == "--vclock")
            o.vclock = absolute(value());
        else if (a == "--slew")
            o.slew = value();
        else if (a == "--offset") {
            o.offset_us = std::stoll(value());
            o.has_offset = true;
        } else if (a == "--drift") {
            o.drift_ppm = std::stod(value());
            o.has_drift = true;
            // Written as a negated <= so that "nan", which stod() accepts, is refused as well.
            if (!(std::abs(o.drift_ppm) <= vclock::MAX_PPM))
                usage();
        } else if (a == "--env")
            o.env.push_back(value());
        else if (a == "--no-icmp")
            o.icmp = false;
        else if (a == "--icmp-delay") {
            o.icmp_delay_us = std::stoll(value());
            // At most ten seconds: the responder sleeps in the process's only thread, and syslog
            // messages wait meanwhile.
            if (o.icmp_delay_us < 0 || o.icmp_delay_us > 10000000)
                usage();
        } else if (a == "--keep")
            o.keep = true;
        else
            usage();
    }
    return o;
}

// ---------------------------------------------------------------------------
// The host's private files

// A /dev of the host's own, so that /dev/log can be its syslog listener's
// socket without touching the machine's /dev.
int make_dev(const std::string &dir)
{
    // The new /dev is built under dir and moved into place last, because the machine's own /dev
    // must stay visible as the source of the bind mounts.
    std::string dev = dir + "/dev";
    mkdir(dev.c_str(), 0755);
    if (mount("labdev", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=64k") < 0)
        die("mount tmpfs on " + dev);
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string target = dev + "/" + node;
        // A bind mount needs an existing target, so an empty file is made for each node.
        fd_guard f(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        bind_mount(std::string("/dev/") + node, target.c_str());
    }
    for (const char *sub : {"pts", "shm", "mqueue"}) {
        std::string target = dev + "/" + sub;
        std::string source = std::string("/dev/") + sub;
        // What the machine lacks is left out rather than treated as an error.
        if (access(source.c_str(), F_OK) != 0)
            continue;
        mkdir(target.c_str(), 0755);
        bind_mount(source, target.c_str(), MS_REC);
    }
    for (auto [name, to] : {std::pair{"fd", "/proc/self/fd"},
                            {"stdin", "/proc/self/fd/0"},
                            {"stdout", "/proc/self/fd/1"},
                            {"stderr", "/proc/self/fd/2"},
                            {"ptmx", "pts/ptmx"}})
        symlink(to, (dev + "/" + name).c_str());

    // Non-blocking, because drain_syslog() reads until nothing is left and must then return.
    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::string path = dev + "/log";
    // sun_path is a short fixed array and needs room for the NUL, so a long --dir is refused here
    // instead of being cut.
    if (log < 0 || path.size() >= sizeof sun.sun_path)
        die("syslog socket " + path);
    std::strcpy(sun.sun_path, path.c_str());
    if (bind(log, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0)
        die("bind " + path);
    // Connecting to the socket needs write permission, and the umask may have taken it away; every
    // user of the host can then log.
    chmod(path.c_str(), 0666);
    // Messages queue in the socket while labhost sleeps for a delayed ICMP reply, so ask for 1
    // MiB.
    int big = 1 << 20;
    setsockopt(log, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    // The socket moves along with the file system it was bound in, so programs now find it as
    // /dev/log.
    if (mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) < 0)
        die("move " + dev + " to /dev");
    return log;
}

// Three cases: a given path is used as it is, "none" gives an empty file in dir, and an empty
// string gives a file with the default contents. Only --services can pass "none", since the other
// options go through absolute().
std::string file_or_default(const std::string &given, const std::string &dir, const char *name,
                            std::string_view contents)
{
    if (!given.empty() && given != "none")
        return given;
    std::string path = dir + "/" + name;
    write_file(path, given == "none" ? "" : contents);
    return path;
}

// Enters new namespaces and lays out the host's files; returns the syslog socket.
int make_host(host_options &o)
{
    // The kernel kills this process when its parent dies, which also ends the namespaces if
    // nothing else holds them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) < 0)
        die("unshare");
    // The copied mounts may still pass changes on to the machine. This has to come before the
    // first bind mount, or the host's files could appear outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        die("make / private");
    if (sethostname(o.hostname.data(), o.hostname.size()) < 0)
        die("sethostname " + o.hostname);
    set_loopback_up();

    // mkdir() may find the directory from an earlier run, so its result is ignored; if there is
    // none at all, bind_mount() dies.
    std::string logdir = o.dir + "/log";
    mkdir(logdir.c_str(), 0755);
    bind_mount(logdir, "/var/log");
    std::string libdir = o.dir + "/lib";
    mkdir(libdir.c_str(), 0755);
    bind_mount(libdir, "/var/lib");
    bind_mount(file_or_default(o.services, o.dir, "services", "kairon\t\t525/udp\n"),
               "/etc/services");
    std::string localhost = "127.0.0.1\tlocalhost " + o.hostname + "\n::1\tlocalhost\n";
    bind_mount(file_or_default(o.hosts, o.dir, "hosts", localhost), "/etc/hosts");
    // There is no default here: without the option the machine's /etc/networks stays visible.
    if (!o.networks.empty())
        bind_mount(o.networks, "/etc/networks");

    // Stored back into o, because the callers pass the same path to the services and to the
    // command's environment.
    if (o.vclock.empty())
        o.vclock = o.dir + "/vclock";
    vclock::shared *s = vclock::map_state(o.vclock.c_str());
    if (!s)
        die("state file " + o.vclock);
    // Without these options an existing state file keeps its clock. The microseconds of --offset
    // are multiplied by 1000, so 250 becomes 250000. The writer lives only in this block and is
    // gone before the mapping is removed.
    if (o.has_offset || o.has_drift) {
        int64_t mono = vclock::kernel_clock_ns(CLOCK_MONOTONIC);
        vclock::writer w(s);
        w.settle(mono);
        if (o.has_offset)
            w.set_offset(o.offset_us * 1000);
        if (o.has_drift)
            w.set_drift(std::llround(o.drift_ppm * vclock::DRIFT_PER_PPM), mono);
    }
    munmap(s, sizeof *s);
    // The caller owns the returned socket; services closes it.
    return make_dev(o.dir);
}

// ---------------------------------------------------------------------------
// Entering a host

// The second guard under the virtual clock: without CAP_SYS_TIME in the
// bounding and inheritable sets, a clock call the library misses fails with
// EPERM instead of setting the machine's clock.
void drop_sys_time()
{
    // When root executes a program, its new capabilities come from the bounding and inheritable
    // sets, so both must lose this one. The loss takes effect with the exec that follows.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) < 0)
        die("drop CAP_SYS_TIME from the bounding set");
    // Ambient capabilities pass through an exec by themselves, so it is lowered there too.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0);
    // Version 3 of the interface splits the sets into two 32-bit words, hence the array. The
    // current sets are read first, so that only the one inheritable bit changes.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (syscall(SYS_capget, &hdr, data.data()) < 0)
        die("capget");
    data[CAP_TO_INDEX(CAP_SYS_TIME)].inheritable &= ~CAP_TO_MASK(CAP_SYS_TIME);
    if (syscall(SYS_capset, &hdr, data.data()) < 0)
        die("capset");
}

void add_env_list(const char *name, const std::string &item, char sep)
{
    const char *old = getenv(name);
    std::string v = old && *old ? item + sep + old : item;
    setenv(name, v.c_str(), 1);
}

// preload: the clock library to load, empty for the one beside labhost.
void set_clock_env(const std::string &state, const std::string &slew,
                   const std::string &preload = {})
{
    // This changes labhost's own environment, which the command inherits at exec; the running
    // labhost is not affected by the preload.
    add_env_list("LD_PRELOAD", preload.empty() ? self_dir() + "/libvclock.so" : preload, ':');
    setenv("VCLOCK_STATE", state.c_str(), 1);
    setenv("VCLOCK_SLEW", slew.c_str(), 1);
    // An ASan-built program must not insist on its runtime coming first.
    add_env_list("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
}

// The --env settings come last and so override variables set before, such as those of
// set_clock_env(). Each is split at its first "=", so "A=b=c" sets A to "b=c".
[[noreturn]] void exec_command(std::vector<char *> cmd, const std::vector<std::string> &env)
{
    for (const std::string &kv : env) {
        std::size_t eq = kv.find('=');
        if (eq == std::string::npos)
            usage();
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    cmd.push_back(nullptr);
    execvp(cmd[0], cmd.data());
    std::fprintf(stderr, "labhost: %s: %s\n", cmd[0], std::strerror(errno));
    // Not exit(): in the child of run_isolate() that would run the parent's exit handlers and
    // flush its copied buffers.
    std::_Exit(127);
}

// ---------------------------------------------------------------------------
// The anchor's services: syslog capture and ICMP timestamp replies

class services {
public:
    // Takes over the log socket. With icmp false neither the clock state nor a raw socket is
    // opened, and only syslog is served.
    services(int log, const std::string &syslog_path, const std::string &state, bool icmp,
             long long icmp_delay_us = 0)
        : log_(log),
          out_(open(syslog_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
          delay_us_(icmp_delay_us)
    {
        if (out_.get() < 0)
            die("open " + syslog_path);
        if (icmp) {
            clock_ = vclock::map_state(state.c_str());
            icmp_ = std::make_unique<icmpts::responder_socket>();
            if (icmp_->fd() < 0)
                die("raw ICMP socket");
        }
    }

    // Appends behind the caller's entries, so the fixed positions that the poll loops test stay
    // valid.
    void add_fds(std::vector<pollfd> &fds) const
    {
        fds.push_back({log_.get(), POLLIN, 0});
        if (icmp_)
            fds.push_back({icmp_->fd(), POLLIN, 0});
    }

    // Needs no poll results: both sockets are non-blocking, so a call with nothing to do returns
    // at once.
    void serve()
    {
        drain_syslog();
        if (icmp_)
            answer_icmp();
    }

    void drain_syslog()
    {
        std::array<char, 8192> buf;
        for (;;) {
            // One datagram is one message. A byte is kept back for the newline added below, so
            // text beyond 8191 bytes is cut.
            ssize_t n = recv(log_.get(), buf.data(), buf.size() - 1, 0);
            if (n <= 0)
                return;
            // One line per message: trailing newlines and NULs go, inner ones
            // would split a message and become blanks.
            while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0'))
                --n;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == '\n' || buf[i] == '\0')
                    buf[i] = ' ';
            // "a\nb\n" has become "a b" by now and is written as one line.
            buf[n++] = '\n';
            if (write(out_.get(), buf.data(), static_cast<std::size_t>(n)) < 0)
                return;
        }
    }

private:
    void answer_icmp()
    {
        while (auto req = icmp_->receive()) {
            if (!is_local(req->to))
                continue;
            // A slow path: half the delay before the stamp, half after, so
            // that the stamp still lies midway of the round trip.
            pause_us(delay_us_ / 2);
            // The host's time is the kernel's real time plus the virtual offset at this monotonic
            // instant. It is read after the first pause, since the stamp must show the middle of
            // the delay.
            int64_t mono = vclock::kernel_clock_ns(CLOCK_MONOTONIC);
            int64_t now = vclock::kernel_clock_ns(CLOCK_REALTIME) +
                          vclock::read_state(clock_, mono).offset_ns;
            icmpts::stamp(*req, icmpts::stamp_of(now));
            // The rest, not another half, so that an odd delay adds up: 5 is split into 2 and 3.
            pause_us(delay_us_ - delay_us_ / 2);
            icmp_->send(*req);
        }
    }

    static void pause_us(long long us)
    {
        if (us <= 0)
            return;
        timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        // clock_nanosleep() returns the error itself and, when interrupted, leaves the remaining
        // time in t, so the loop sleeps only for the rest.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
        }
    }

    // The kernel answers for its own unicast addresses only.
    bool is_local(in_addr a)
    {
        if (!icmpts::is_unicast(a))
            return false;
        if ((ntohl(a.s_addr) >> 24) == 127)
            return true;
        // Looks in the cached list first; on a miss it reloads the list and looks once more, so
        // addresses configured after the start are found without a reload for every request.
        for (int pass = 0; pass < 2; ++pass) {
            for (in_addr l : local_)
                if (l.s_addr == a.s_addr)
                    return true;
            if (pass == 0)
                reload_addresses();
        }
        return false;
    }

    void reload_addresses()
    {
        local_.clear();
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) < 0)
            return;
        // An interface may have no address at all, and then ifa_addr is null.
        for (ifaddrs *i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
                local_.push_back(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr);
        freeifaddrs(list);
    }

    fd_guard log_;
    fd_guard out_;
    long long delay_us_;
    // Mapped only when ICMP replies are on; answer_icmp() is its only reader.
    vclock::shared *clock_ = nullptr;
    std::unique_ptr<icmpts::responder_socket> icmp_;
    std::vector<in_addr> local_;
};

// The signals must be blocked, or their default action would end the process before the descriptor
// could report them. The mask survives fork and exec, so run_isolate() clears it in the child.
int signal_fd()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// ---------------------------------------------------------------------------
// Subcommands

int run_anchor(host_options o)
{
    if (o.dir.empty())
        usage();
    // Must run before the services are made: it fills in o.vclock and opens the syslog socket.
    int log = make_host(o);
    services svc(log, o.dir + "/syslog", o.vclock, o.icmp, o.icmp_delay_us);
    fd_guard sig(signal_fd());
    // Printed once the namespaces and sockets exist, so a reader may use the host at once. The
    // number is the PID that exec and ptp take.
    std::printf("ready %d\n", getpid());
    flushout();
    for (;;) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {sig.get(), POLLIN, 0}};
        svc.add_fds(fds);
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            die("poll");
        // Serves before looking at the end conditions, so messages already queued still reach the
        // file.
        svc.serve();
        // Any event on standard input ends the anchor, be it end of file, hang-up or data. An
        // interrupted poll() leaves revents at 0 and the loop goes on.
        if (fds[0].revents || fds[1].revents)
            return 0;
    }
}

int run_switch()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET) < 0)
        die("unshare");
    set_loopback_up();
    std::printf("ready %d\n", getpid());
    flushout();
    std::array<char, 256> buf;
    // Input is thrown away; only its end matters.
    while (read(STDIN_FILENO, buf.data(), buf.size()) > 0) {
    }
    return 0;
}

// Works depth first, since rmdir() needs an empty directory. Symbolic links are unlinked and not
// followed.
void remove_tree(const std::string &path)
{
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string sub = path + "/" + e->d_name;
            if (e->d_type == DT_DIR)
                remove_tree(sub);
            else
                unlink(sub.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

void print_syslog(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return;
    std::array<char, 8192> line;
    bool any = false;
    while (std::fgets(line.data(), line.size(), f)) {
        // The heading waits for the first line, so an empty syslog prints nothing.
        if (!any)
            std::fprintf(stderr, "--- syslog of the isolated command:\n");
        any = true;
        std::fputs(line.data(), stderr);
    }
    std::fclose(f);  // NOLINT(cert-err33-c): read only, nothing to lose
}

int run_isolate(host_options o)
{
    if (o.cmd.empty())
        usage();
    // Remembered before o.dir is filled in: only a directory made here is removed at the end,
    // never one given with --dir.
    bool own_dir = o.dir.empty();
    if (own_dir) {
        std::array<char, 64> tmpl{};
        std::snprintf(tmpl.data(), tmpl.size(), "/tmp/isolate.XXXXXX");
        if (!mkdtemp(tmpl.data()))
            die("mkdtemp");
        o.dir = tmpl.data();
    }
    if (o.hostname == "labhost")
        o.hostname = "isolated";
    int log = make_host(o);
    std::string syslog_path = o.dir + "/syslog";
    services svc(log, syslog_path, o.vclock, o.icmp, o.icmp_delay_us);
    fd_guard sig(signal_fd());
    setenv("LAB_SYSLOG", syslog_path.c_str(), 1);
    setenv("LAB_DIR", o.dir.c_str(), 1);

    // Forked after make_host(), so the child is born inside the host while the parent stays there
    // to serve it.
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        // Undoes the blocking of signal_fd(); otherwise the command would inherit it and not
        // receive SIGTERM, SIGINT or SIGHUP.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A child does not inherit this setting from make_host(), so it is made again.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        drop_sys_time();
        set_clock_env(o.vclock, o.slew);
        exec_command(o.cmd, o.env);
    }
    // Becomes readable when the child ends, so one poll() covers the child, the signals and the
    // services.
    fd_guard pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    int status = 0;
    for (bool running = true; running;) {
        std::vector<pollfd> fds{{pidfd.get(), POLLIN, 0}, {sig.get(), POLLIN, 0}};
        svc.add_fds(fds);
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            die("poll");
        svc.serve();
        // Passes the signal on and keeps waiting, so the command decides how to end. The child is
        // not reaped yet, so its PID cannot belong to another process.
        if (fds[1].revents) {
            signalfd_siginfo si{};
            if (read(sig.get(), &si, sizeof si) > 0)
                kill(child, static_cast<int>(si.ssi_signo));
        }
        if (fds[0].revents) {
            waitpid(child, &status, 0);
            running = false;
        }
    }
    // Picks up messages sent between the last round and the child's end, before the syslog may be
    // printed.
    svc.drain_syslog();
    // A command killed by a signal reports 128 plus its number, as shells do: 137 for signal 9.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0)
        print_syslog(syslog_path);
    if (o.keep)
        std::fprintf(stderr, "labhost: kept %s\n", o.dir.c_str());
    else if (own_dir) {
        // /var/log, /var/lib and /dev of the host are mounted from the
        // directory: leave them before removing it.
        umount2("/var/log", MNT_DETACH);
        umount2("/var/lib", MNT_DETACH);
        remove_tree(o.dir);
    }
    return code;
}

// Joins one namespace of the process pid. Passing the type makes setns() refuse a namespace of
// another kind.
void enter_namespace(pid_t pid, const char *kind, int type)
{
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    fd_guard ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0 || setns(ns.get(), type) < 0)
        die("enter " + path);
}

int run_exec(int argc, char **argv)
{
    pid_t pid = 0;
    bool guard = false, net_only = false;
    std::string state, slew = "kernel", preload;
    std::vector<std::string> env;
    std::vector<char *> cmd;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        // Here the command must follow "--"; unlike for anchor and isolate, a bare word is an
        // error.
        if (a == "--") {
            cmd.assign(argv + i + 1, argv + argc);
            break;
        }
        if (a == "--pid")
            pid = std::stoi(value());
        else if (a == "--guard")
            guard = true;
        else if (a == "--net-only")
            net_only = true;
        else if (a == "--vclock")
            state = absolute(value());
        else if (a == "--slew")
            slew = value();
        else if (a == "--preload")
            preload = absolute(value());
        else if (a == "--env")
            env.push_back(value());
        else
            usage();
    }
    if (pid <= 0 || cmd.empty())
        usage();
    // The command's relative paths mean what they meant to the caller: the
    // host's mount namespace is a copy of the machine's, so the caller's
    // directory is there too (or, if it is not, the host's root).
    std::string cwd = current_dir();
    // Whatever runs in a host goes when the lab's process goes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The request above misses a parent that died before it. The process then belongs to PID 1, so
    // it leaves.
    if (getppid() == 1)
        return 125;
    enter_namespace(pid, "net", CLONE_NEWNET);
    if (!net_only) {
        enter_namespace(pid, "uts", CLONE_NEWUTS);
        // Joining a mount namespace moves the working directory to its root, hence the chdir()
        // afterwards.
        enter_namespace(pid, "mnt", CLONE_NEWNS);
        if (chdir(cwd.c_str()) < 0 && chdir("/") < 0)
            die("chdir /");
    }
    if (guard)
        drop_sys_time();
    // Without --vclock the command runs without the clock library, and --slew and --preload have
    // no effect.
    if (!state.empty())
        set_clock_env(state, slew, preload);
    exec_command(cmd, env);
}

// Leaves the process in the namespace of pid. The device belongs to the one current when
// /dev/net/tun is opened, so entering comes first; the descriptor keeps working after the process
// moves on to the second one.
int open_tun(pid_t pid, const char *name)
{
    enter_namespace(pid, "net", CLONE_NEWNET);
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        die("open /dev/net/tun");
    ifreq ifr{};
    // IFF_NO_PI leaves out the extra header, so what is read from one end can be written unchanged
    // to the other.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0)
        die(std::string("create tun ") + name);
    return fd;
}

int run_ptp(int argc, char **argv)
{
    if (argc != 6)
        usage();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    fd_guard a(open_tun(std::stoi(argv[2]), argv[3]));
    fd_guard b(open_tun(std::stoi(argv[4]), argv[5]));
    std::printf("ready %d\n", getpid());
    flushout();
    // Large enough for the largest IP packet, 65535 bytes; each read() returns one packet.
    std::array<uint8_t, 65536> buf;
    for (;;) {
        std::array<pollfd, 3> fds{
            {{STDIN_FILENO, POLLIN, 0}, {a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            die("poll");
        if (fds[0].revents)
            return 0;
        // Tries both directions in each round without looking at revents; the descriptors are
        // non-blocking, so an idle end stops at once. If the receiving queue is full (EAGAIN),
        // only that packet is lost and the loop goes on.
        for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}}) {
            ssize_t n;
            while ((n = read(from->get(), buf.data(), buf.size())) > 0)
                if (write(to->get(), buf.data(), static_cast<std::size_t>(n)) < 0 &&
                    errno != EAGAIN)
                    break;  // the other end is down: the packet is lost, as on a wire
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    std::string_view cmd = argv[1];
    if (cmd == "anchor")
        return run_anchor(parse_host_options(argc, argv, 2));
    if (cmd == "isolate")
        return run_isolate(parse_host_options(argc, argv, 2));
    if (cmd == "switch")
        return run_switch();
    if (cmd == "exec")
        return run_exec(argc, argv);
    if (cmd == "ptp")
        return run_ptp(argc, argv);
    usage();
}
