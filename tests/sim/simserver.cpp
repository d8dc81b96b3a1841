// kairon-sim: runs real kairon (and kaironctl) processes in simulated time on
// a simulated network.
//
//   kairon-sim [--seed N] [--out DIR] [options] SCENARIO
//
// The server owns the true time, every host's clock, the networks and every
// simulated socket.  Each process runs with libkaironsim.so, which turns its
// clock, socket and wait calls into requests on a socket pair; one process
// runs at a time, and when every process waits the server moves time to the
// next event (a wait's deadline, a datagram's arrival, a scenario action).
// See README.md beside this file for the scenario format and the outputs.
#include "simclock.h"
#include "simproto.h"

#include "kairon.h"  // the layout of net_entry, for sampling roles

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using i64 = int64_t;
using sim::NS_PER_S;

// All times in this program are signed 64-bit counts of nanoseconds; these factors turn
// microseconds and milliseconds into them.
constexpr i64 US = 1000;
constexpr i64 MS = 1000000;

// Ends with status 1 and prints one line to stderr. A run that started and then failed returns 2
// from run() instead, so a caller can tell a bad setup from a run that gives no measurement.
[[noreturn]] void fatal(const std::string &m)
{
    std::fprintf(stderr, "kairon-sim: %s\n", m.c_str());
    std::exit(1);
}

// Seconds with six decimals; what lies below a microsecond is cut off, not rounded: 1234567899 ns
// prints as 1.234567.
std::string fmtns(i64 ns)
{
    char b[64];
    std::snprintf(b, sizeof b, "%lld.%06lld", static_cast<long long>(ns / NS_PER_S),
                  static_cast<long long>((ns % NS_PER_S) / 1000));
    return b;
}

// Takes the address in network byte order, as every in_addr_t here is kept.
std::string dotted(in_addr_t a)
{
    char b[INET_ADDRSTRLEN];
    in_addr in{a};
    inet_ntop(AF_INET, &in, b, sizeof b);
    return b;
}

// ---------------------------------------------------------------------------
// The run's random numbers: one generator, drawn from in event order.

struct rng {
    // The state is all there is to the generator: the same start value gives the same sequence.
    // One draw more or less anywhere shifts every later one, and so changes the rest of the run.
    // below() with n <= 0 and chance() at 0 or from 1000000 up answer without a draw, so a link
    // without jitter, loss or duplication takes nothing from the sequence.
    uint64_t s;
    uint64_t next()
    {
        // The splitmix64 step: the state moves on by a fixed odd constant, and the shifts and
        // multiplications mix a copy of it into the output.
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    i64 below(i64 n) { return n <= 0 ? 0 : static_cast<i64>(next() % static_cast<uint64_t>(n)); }
    // True with probability p (parts per million).
    bool chance(i64 ppm) { return ppm > 0 && (ppm >= 1000000 || below(1000000) < ppm); }
};

// ---------------------------------------------------------------------------
// Scenario values

// A decimal number as an exact multiple of 10^-9.
std::optional<__int128> decimal(const std::string &text, std::size_t &used)
{
    // Reads an optional sign, digits and an optional fraction from the start of the text and
    // leaves in `used` where the number ended, so that the caller can read the unit after it. On
    // failure `used` is not written. Working in integers keeps values such as 0.1 exact, which a
    // double would not.
    std::size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        neg = text[i++] == '-';
    __int128 whole = 0, frac = 0;
    int digits = 0, fracdigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        whole = whole * 10 + (text[i++] - '0');
        digits++;
    }
    if (i < text.size() && text[i] == '.') {
        i++;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Digits after the ninth are passed over but still count as part of the number, so
            // they do not end up in the unit.
            if (fracdigits < 9) {
                frac = frac * 10 + (text[i] - '0');
                fracdigits++;
            }
            i++;
            digits++;
        }
    }
    // At least one digit is needed on either side of the point: "5." and ".5" are numbers, "." and
    // "-" are not. The limit of 2^90 on the whole part leaves room for the factor 10^9, which adds
    // about 30 bits.
    if (digits == 0 || whole > static_cast<__int128>(1) << 90)
        return std::nullopt;
    // Fills the fraction up to nine digits. For "1.5" it is 5 with one digit read, eight rounds
    // make it 500000000, and the result is 1500000000.
    for (int k = fracdigits; k < 9; k++)
        frac *= 10;
    used = i;
    __int128 v = whole * 1000000000 + frac;
    return neg ? -v : v;
}

// What a bad scenario value throws. It does not derive from std::exception, so each place that
// catches both needs a handler for each: load() and perform() add the scenario's line number to
// the text, runmain() the option's name.
struct parseerror {
    std::string what;
};

// A duration: 1.5s, 200ms, 30us, 10m, 2h, 1d, 5 (seconds).  In ns.
i64 span(const std::string &text)
{
    // The decimal comes multiplied by 10^9, so a number of seconds is already in nanoseconds and
    // the smaller units divide: 200ms is 200 * 10^9 / 1000 = 200000000. Longer units multiply by
    // their seconds: 10m is 10 * 10^9 * 60. Parts of a nanosecond are cut off toward zero. A sign
    // is accepted here, since offsets and steps may be negative; length() refuses it.
    std::size_t used = 0;
    auto v = decimal(text, used);
    if (!v)
        throw parseerror{"bad duration '" + text + "'"};
    std::string unit = text.substr(used);
    __int128 per;  // ns per unit, times 10^9 for the decimal
    if (unit.empty() || unit == "s")
        per = 1;
    else if (unit == "ms")
        return static_cast<i64>(*v / 1000);
    else if (unit == "us")
        return static_cast<i64>(*v / 1000000);
    else if (unit == "ns")
        return static_cast<i64>(*v / 1000000000);
    else if (unit == "m" || unit == "min")
        per = 60;
    else if (unit == "h")
        per = 3600;
    else if (unit == "d")
        per = 86400;
    else
        throw parseerror{"bad unit in '" + text + "'"};
    return static_cast<i64>(*v * per);
}

// A length of time that cannot run backwards: a delay, a jitter, an
// interval, a time in the run.
i64 length(const std::string &text)
{
    // Zero passes; parseline() refuses it for the run's duration on its own.
    i64 v = span(text);
    if (v < 0)
        throw parseerror{"negative duration '" + text + "'"};
    return v;
}

// A seed: an unsigned decimal number of 64 bits.
uint64_t seedof(const std::string &text)
{
    // Does not go through decimal(), because a sign, a fraction or a unit has no meaning in a
    // seed.
    uint64_t v = 0;
    for (char c : text) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // The limit is tested before the multiplication, since an unsigned overflow would wrap
        // without a sign: v * 10 + digit fits exactly when v <= (UINT64_MAX - digit) / 10. For a
        // character that is no digit the first test already decides, and the odd value in `digit`
        // is not used.
        if (!std::isdigit(static_cast<unsigned char>(c)) || v > (UINT64_MAX - digit) / 10)
            throw parseerror{"bad seed '" + text + "' (a whole number from 0 to 2^64 - 1)"};
        v = v * 10 + digit;
    }
    // The loop does not run for an empty text, which would otherwise pass as seed 0.
    if (text.empty())
        throw parseerror{"bad seed '' (a whole number from 0 to 2^64 - 1)"};
    return v;
}

// A rate error in ppm, as kernel units (ppm * 2^16).
i64 ppmunits(const std::string &text)
{
    // `used` starts at 0 because decimal() leaves it alone on failure; the unit is then the whole
    // text, and the test of v refuses it.
    std::size_t used = 0;
    auto v = decimal(text, used);
    std::string unit = text.substr(used);
    if (!v || !(unit.empty() || unit == "ppm"))
        throw parseerror{"bad rate '" + text + "' (ppm)"};
    // Rounds to the nearest unit, halves away from zero, where a plain division would cut toward
    // zero. With 65536 units to a ppm, 0.5 becomes 32768, and 0.00001, which is 0.655 of a unit,
    // becomes 1 and not 0.
    __int128 scaled = *v * sim::PPM_UNITS;
    __int128 half = 500000000;
    return static_cast<i64>((scaled + (scaled >= 0 ? half : -half)) / 1000000000);
}

// A probability: 20% or 0.2; in parts per million.
i64 chance(const std::string &text)
{
    // The decimal carries a factor 10^9, so both spellings meet in ppm: 20% is 20 * 10^9 / 100000
    // = 200000, and 0.2 is 2 * 10^8 / 1000 = 200000. A bare 20 would be 20000000 ppm and is
    // refused as out of range.
    std::size_t used = 0;
    auto v = decimal(text, used);
    std::string unit = text.substr(used);
    if (!v || !(unit.empty() || unit == "%"))
        throw parseerror{"bad probability '" + text + "'"};
    __int128 ppm = unit == "%" ? *v / 100000 : *v / 1000;
    if (ppm < 0 || ppm > 1000000)
        throw parseerror{"probability out of range: '" + text + "'"};
    return static_cast<i64>(ppm);
}

in_addr_t address(const std::string &text)
{
    // Wants all four numbers in dotted form; a host name is not looked up. The result is in
    // network byte order.
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw parseerror{"bad address '" + text + "'"};
    return a.s_addr;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
i64 daysfrom(i64 y, unsigned m, unsigned d)
{
    // Counts years from March, so that a leap day is the last day of its year and does not shift
    // the months after it. January and February therefore belong to the year before.
    y -= m <= 2;
    // An era is 400 years, which have 146097 days in this calendar. For negative years the
    // division has to round down, hence the 399.
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: the factor 153 / 5 yields the pattern of 31 and 30 day months
    // from March on. For 1 January, month 10 counted from March, it is (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 days lie between 1 March of year 0 and 1970-01-01. For 1970-01-01 itself the year is
    // 1969, the era 4, the year in it 369 and the day in the era 135080; 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<i64>(doe) - 719468;
}

i64 epochof(const std::string &text)
{
    // Static, so that the expression is compiled once. The time of day is optional; its unmatched
    // fields read as 0, which makes a bare date midnight UTC.
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}):(\d{2}))?)");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        throw parseerror{"bad epoch '" + text + "' (YYYY-MM-DDTHH:MM:SS, UTC)"};
    auto field = [&](std::size_t i) { return m[i].matched ? std::stol(m[i].str()) : 0L; };
    const long y = field(1), mo = field(2), d = field(3), h = field(4), mi = field(5), s = field(6);
    // A second of 60 is allowed and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        throw parseerror{"bad epoch '" + text + "' (YYYY-MM-DDTHH:MM:SS, UTC)"};
    return (daysfrom(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
            mi * 60 + s) *
           NS_PER_S;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    // Empty pieces are kept: "a,,b" gives three strings and an empty text gives one empty string.
    // hostlist() and makedirs() skip them themselves.
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// ---------------------------------------------------------------------------
// The world

struct link_params {
    // Applies to one direction of one packet: its trip takes the delay plus a uniform draw in [0,
    // jitter). A network starts from these values, and params() lays the matching rules over them
    // for each packet.
    i64 delay = 500 * US;
    i64 jitter = 0;
    i64 loss = 0;  // ppm
    i64 dup = 0;   // ppm
};

// One broadcast network, or one point-to-point link: the latter is a network of two members with
// an all-ones mask and no broadcast address. Other structures refer to it by its index in
// simulator::nets.
struct network {
    std::string name;
    bool ptp = false;
    in_addr_t net = 0, mask = 0, bcast = 0;  // network byte order
    link_params link;
    uint32_t nexthost = 1;                      // host part of the next free address
    std::vector<std::pair<int, int>> members;   // (host, interface)
    std::unordered_map<in_addr_t, int> byaddr;  // address -> host (looked up only)
};

// `net` is an index into simulator::nets; route() uses -1 there for the loopback interface, which
// belongs to no network. `peer` is set on point-to-point links and `bcast` on the others. The
// addresses are in network byte order.
struct iface {
    int net;
    std::string name;
    in_addr_t addr, mask, bcast, peer;
    uint32_t flags;
};

struct wtmprecord {
    i64 t;
};

// Hosts are known by their index in simulator::hosts. The list grows only while the scenario
// loads, so a reference to a host stays good during the run.
struct host {
    std::string name;
    std::vector<iface> ifs;
    // Between load() and prepare() its base_clock holds just the offset from the true time;
    // prepare() turns that into an absolute clock value.
    sim::clockmodel clk;
    std::string dir;
    // A restart action takes these again, where a start action replaces them.
    std::vector<std::string> args;  // of the last start
    int daemon = -1;                // the running kairon's process, or -1
    // Numbers the output files, so that two processes of the same program on one host do not share
    // one.
    int spawned = 0;
    uint16_t nextport = 32768;
    // True time of the host's last timestamp request, kept for the host named by `sample rounds`
    // alone; -1 before the first.
    i64 lasticmp = -1;
    std::FILE *syslog = nullptr;
    std::FILE *wtmp = nullptr;
    i64 corrected = -1;     // when a correction (ADJTIME, SETTIME) last reached it
    int corrector = -1;     // and from which host
    std::vector<int> sids;  // its open sockets, oldest first
    std::vector<int> pids;  // its processes (indexes), oldest first
};

// One entry of a socket's receive queue. For a raw socket the data starts with the IPv4 header
// that enqueue() builds.
struct dgram {
    std::vector<uint8_t> data;
    sockaddr_in from;
    // SO_TIMESTAMPNS: the receiving host's clock at the true arrival (ns).
    bool stamped = false;
    i64 stamp = 0;
};

// What each small datagram costs a socket's buffer, as Linux counts it.
constexpr i64 DGRAM_COST = 768;

// A socket's number in the protocol is its index in simulator::socks. Entries stay in the list
// after a close, with `open` false, so a number is not given out twice and an event that still
// names a closed socket can be recognised.
struct socket_t {
    int host = -1;
    int proc = -1;
    bool raw = false;
    bool open = false;
    bool bound = false;
    in_addr_t baddr = 0;
    uint16_t port = 0;  // host order
    bool connected = false;
    sockaddr_in peer{};
    int broadcast = 0, reuse = 0, recverr = 0, timestampns = 0;
    // enqueue() compares the queue's cost with this. At 212992 bytes and 768 a datagram, 277 wait
    // and the next one is dropped.
    i64 rcvbuf = 212992;
    // An errno that waits to be reported, set by a port-unreachable report. Reading it, through
    // SO_ERROR or a receive on an empty queue, clears it.
    int error = 0;
    std::deque<dgram> q;

    // Counts a fixed cost for each datagram whatever its size, so a queue of tiny datagrams fills
    // up too.
    i64 qbytes() const { return static_cast<i64>(q.size()) * DGRAM_COST; }
};

// A process is `starting` until its OP_HELLO. makeready() puts only a waiting one in the queue,
// and roles() reads no memory before the hello has told where to look.
enum class pstate { starting, running, waiting, exited };

// Known by its index in simulator::procs, which is kept after it ends, for the summary. The list
// may move in memory when spawn() adds to it, so no reference to an element may be held across a
// start.
struct process {
    int host = -1;
    std::string prog;
    std::vector<std::string> argv;
    pid_t pid = -1;
    // The server's end of the socket pair, -1 once the process has ended.
    int fd = -1;
    pstate st = pstate::starting;
    bool daemon = false;
    bool killed = false;
    std::string out;
    uint64_t nettable = 0, upnet = 0;
    // the wait it is in
    std::vector<sim::waitentry> wait;
    // Tells the two kinds of waiting apart: a socket number when a blocking receive is pending, -1
    // when the process is in a wait over the entries of `wait`.
    int recvsid = -1;
    i64 recvlen = 0;
    int recvflags = 0;
    i64 deadline = -1;       // true time, -1 none
    i64 deadline_mono = -1;  // the host's monotonic clock then
    // Goes up with every change of the wait. A wake event carries the number it was made with, and
    // run() ignores it when the two differ, since events cannot be taken out of the queue.
    uint64_t gen = 0;
    // True while the process is in simulator::ready, so that several arrivals at one moment queue
    // it once.
    bool inready = false;
    // The moment of the last empty poll and the count of such polls at that moment; OP_WAIT uses
    // them to notice a loop that never lets time pass.
    i64 spinat = -1;
    i64 spins = 0;
    uint32_t lastop = 0;
    i64 calls = 0;
};

// A datagram under way. `net` is -1 on the loopback interface. `srcsid` lets a port-unreachable
// report find its way back to the sending socket; it stays -1 for the answers a host's kernel
// makes. `local` marks a trip inside one host, which is neither lost nor delayed by link values.
struct packet {
    bool icmp = false;
    int srchost = -1, dsthost = -1;
    int srcsid = -1;
    int net = -1;
    bool bcast = false;
    bool local = false;
    sockaddr_in from{}, to{};
    std::vector<uint8_t> data;
};

// Changes the values of the packets it matches. A field without a value leaves in place what the
// network or an earlier rule gave. `src` and `dst` are indexed by host. The name is empty for the
// scenario's `link` lines, and that keeps heal and clear from removing them.
struct rule {
    std::string name;
    int net = -1;                // -1: every network
    std::vector<bool> src, dst;  // empty: every host
    std::optional<i64> delay, jitter, loss, dup;
};

// One `at` line, with the verb in words[0]. The line number is kept for messages that come up when
// it is carried out.
struct action {
    i64 t;
    int line;
    std::vector<std::string> words;
};

enum evkind { EV_DELIVER, EV_WAKE, EV_ACTION, EV_SAMPLE, EV_END, EV_ERROR };

// What `a` means depends on the kind: a packet slot for EV_DELIVER, a process for EV_WAKE, an
// index into actions for EV_ACTION and into errsock for EV_ERROR. `gen` matters to EV_WAKE alone.
struct event {
    i64 t;
    uint64_t seq;
    int kind;
    int a;
    uint64_t gen;
    // Events at the same time go in the order they were scheduled. Without `seq` the heap would
    // leave their order open, and two runs with one seed could differ.
    bool operator>(const event &o) const { return t != o.t ? t > o.t : seq > o.seq; }
};

// Filled by runmain(), which makes the paths absolute. `seedgiven` lets --seed win over the
// scenario's own seed line. `stall` is the real time in seconds a process may run without a call;
// `reallimit` bounds the whole run in real seconds, 0 for no bound.
struct options {
    uint64_t seed = 1;
    bool seedgiven = false;
    std::string out, scenario, kairon, kaironctl, preload;
    int stall = 60;
    int reallimit = 0;
    bool quiet = false;
    int cpu = -1;  // -1: the idlest allowed processor; -2: no pinning
};

// ---------------------------------------------------------------------------

class simulator {
public:
    // Used as load(), prepare(), run(), once each and in that order: prepare() needs the hosts and
    // offsets that load() collects, and run() writes to the files that prepare() opens and closes
    // them at its end.
    explicit simulator(options o) : opt(std::move(o)) {}

    void load(const std::string &path);
    void prepare();
    int run();

private:
    // scenario
    void parseline(const std::vector<std::string> &w, int line);
    // This and netid() throw parseerror for an unknown name, so the index they return can be used
    // without a check.
    int hostid(const std::string &name) const;
    std::vector<int> hostlist(const std::string &text) const;
    void checkaction(const std::vector<std::string> &w) const;
    int netid(const std::string &name) const;
    void addiface(host &h, int n, std::optional<in_addr_t> want);
    void parserule(rule &r, const std::vector<std::string> &w, std::size_t from) const;

    // the run
    void schedule(i64 t, int kind, int a, uint64_t gen = 0);
    void perform(const action &a);
    int spawn(int h, const std::vector<std::string> &argv, bool daemon);
    // Hands the turn to one process and answers its calls until it waits or ends.
    void serve(int p);
    // Returns true when `ans` is to be sent now, and false when the process has gone to wait and
    // gets its answer later from resume().
    bool handle(int p, const sim::request &r, std::size_t n, sim::answer &ans);
    void reply(int p, sim::answer &ans);
    void resume(int p);
    void makeready(int p);
    void exited(int p, int status, bool reaped);
    void reap(int p);
    void killproc(int p);
    void retime(int h);
    void setwait(int p);
    int readiness(std::vector<sim::waitentry> &w) const;

    // network
    int newsocket(int h, int p, bool raw);
    void closesocket(int sid);
    bool autobind(socket_t &s);
    // This and sendicmp() return the length, or -1 with the errno in `err`. A datagram that is
    // lost or reaches nobody still counts as sent, as it would for a real sender.
    i64 sendudp(int sid, const sockaddr_in &to, const uint8_t *data, std::size_t len, int &err);
    i64 sendicmp(int sid, const sockaddr_in &to, const uint8_t *data, std::size_t len, int &err);
    const iface *route(int h, in_addr_t dst, bool &bcast, bool &local) const;
    link_params params(int net, int src, int dst) const;
    // `lossless` is for trips inside one host: they take the loopback delay and make no random
    // draws.
    void transmit(packet &&pk, int dsthost, bool lossless);
    void deliver(int slot);
    void deliverudp(packet &pk);
    void arriveicmp(packet &pk);
    void enqueue(int sid, const packet &pk);

    // records
    void record(const std::string &hostname, const std::string &what, const std::string &detail);
    void sample(const char *why);
    int roles(int h, std::vector<std::pair<int, int>> &st, int &up);
    void writesummary(double realsecs);
    std::string tail(const std::string &path, int lines) const;
    // `now` counts from the start of the run; the epoch added to it gives the absolute time
    // against which the hosts' clocks are measured.
    i64 truenow() const { return epoch + now; }

    options opt;
    i64 epoch = 0;
    // Stays -1 until a duration line is read, and load() refuses a scenario without one.
    i64 duration = -1;
    i64 sampleevery = 60 * NS_PER_S;
    int roundhost = -1;
    std::string roundname;
    i64 startjitter = NS_PER_S;
    i64 loopdelay = 0;
    std::vector<network> nets;
    std::vector<host> hosts;
    std::vector<socket_t> socks;
    std::vector<process> procs;
    // Kept in the order they were made, which matters: where two match a packet, the later one
    // decides the fields that both set.
    std::vector<rule> rules;
    std::vector<action> actions;
    // Packets under way. A slot's number travels in the event, and freed slots are used again
    // through freepackets, so the list grows no longer than the largest number in flight at once.
    std::vector<packet> packets;
    std::vector<int> freepackets;
    std::vector<int> errsock;  // EV_ERROR payload: socket
    // std::greater makes this a queue with the earliest event on top.
    std::priority_queue<event, std::vector<event>, std::greater<event>> events;
    uint64_t seq = 0;
    i64 now = 0;
    // Seeded anew by load() once the seed is known; nothing may draw from it before.
    rng rand{1};
    // Processes whose wait may be over, in the order they were woken. Being here is only a hint:
    // resume() looks again whether there is anything to answer.
    std::deque<int> ready;
    // The process whose turn it is, -1 when none has it. While it is set the server listens to
    // this one process and leaves the event queue alone, so simulated time stands still.
    int current = -1;
    bool ended = false;
    std::FILE *samples = nullptr, *rolesf = nullptr, *eventsf = nullptr;
    // Per network, the names last written to roles.csv, so that sample() adds a line only when
    // they change.
    std::map<int, std::string> lastmasters;
    i64 sent = 0, delivered = 0, lost = 0, overflowed = 0, calls = 0;
    // Text of what went wrong in the run. When it is not empty, run() prints it and returns 2, and
    // it goes into the summary and the end event.
    std::string failure;
    bool peekwarned = false;
    std::chrono::steady_clock::time_point realstart;
};

// ---------------------------------------------------------------------------
// Loading the scenario

int simulator::hostid(const std::string &name) const
{
    for (std::size_t i = 0; i < hosts.size(); i++)
        if (hosts[i].name == name)
            return static_cast<int>(i);
    throw parseerror{"no host '" + name + "'"};
}

std::vector<int> simulator::hostlist(const std::string &text) const
{
    // "*" gives all hosts in the order they were declared, otherwise the order is that of the
    // text. Empty names are skipped, so a trailing comma does no harm.
    std::vector<int> out;
    if (text == "*") {
        for (std::size_t i = 0; i < hosts.size(); i++)
            out.push_back(static_cast<int>(i));
        return out;
    }
    for (const std::string &n : split(text, ','))
        if (!n.empty())
            out.push_back(hostid(n));
    return out;
}

int simulator::netid(const std::string &name) const
{
    for (std::size_t i = 0; i < nets.size(); i++)
        if (nets[i].name == name)
            return static_cast<int>(i);
    throw parseerror{"no network '" + name + "'"};
}

void simulator::addiface(host &h, int n, std::optional<in_addr_t> want)
{
    // `h` has to be an element of `hosts`: its index is worked out from its address below.
    network &net = nets[static_cast<std::size_t>(n)];
    iface f{};
    f.net = n;
    f.name = "eth" + std::to_string(h.ifs.size());
    f.mask = net.mask;
    f.bcast = net.bcast;
    f.flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    if (want) {
        if ((*want & net.mask) != net.net)
            throw parseerror{"address " + dotted(*want) + " is not on " + net.name};
        f.addr = *want;
    } else {
        // Addresses are handed out from 1 upward. On a /24 the host parts 1 to 254 pass; 255 is
        // refused because with the network bits it is all ones, the broadcast address, and
        // anything larger would spill into the network part.
        uint32_t hostpart = net.nexthost++;
        if ((hostpart & ~ntohl(net.mask)) != hostpart || (hostpart | ntohl(net.mask)) == ~0u)
            throw parseerror{"network " + net.name + " is full"};
        f.addr = htonl(ntohl(net.net) | hostpart);
    }
    // Catches two addresses given by hand and also an automatic one that runs into one given by
    // hand.
    for (const auto &[hh, ii] : net.members)
        if (hosts[static_cast<std::size_t>(hh)].ifs[static_cast<std::size_t>(ii)].addr == f.addr)
            throw parseerror{"address " + dotted(f.addr) + " used twice"};
    // Has to come before the push_back: the present size of h.ifs is the index that the new
    // interface will get.
    net.members.emplace_back(static_cast<int>(&h - hosts.data()), static_cast<int>(h.ifs.size()));
    net.byaddr[f.addr] = static_cast<int>(&h - hosts.data());
    h.ifs.push_back(f);
}

void simulator::parserule(rule &r, const std::vector<std::string> &w, std::size_t i) const
{
    // "*" gives an empty set, which params() takes to mean every host; any other text gives one
    // flag per host.
    auto hostset = [&](const std::string &text) {
        std::vector<bool> set;
        if (text == "*")
            return set;
        set.assign(hosts.size(), false);
        for (int h : hostlist(text))
            set[static_cast<std::size_t>(h)] = true;
        return set;
    };
    // Words are read in pairs of field and value, and a field given twice keeps its last value.
    // Networks, link lines, rule actions and partitions all come through here, so a new field
    // added here works in each of them.
    for (; i < w.size(); i++) {
        const std::string &k = w[i];
        if (i + 1 >= w.size())
            throw parseerror{"'" + k + "' wants a value"};
        const std::string &v = w[++i];
        if (k == "net")
            r.net = v == "*" ? -1 : netid(v);
        else if (k == "from")
            r.src = hostset(v);
        else if (k == "to")
            r.dst = hostset(v);
        else if (k == "delay")
            r.delay = length(v);
        else if (k == "jitter")
            r.jitter = length(v);
        else if (k == "loss")
            r.loss = chance(v);
        else if (k == "dup")
            r.dup = chance(v);
        else
            throw parseerror{"unknown rule field '" + k + "'"};
    }
}

void simulator::parseline(const std::vector<std::string> &w, int line)
{
    // Works on one line at a time and looks names up among what was declared so far, so a host
    // line has to follow the networks it joins, and a ptp line its two hosts. load() passes no
    // empty line, so w[0] exists.
    const std::string &k = w[0];
    auto need = [&](std::size_t n) {
        if (w.size() < n)
            throw parseerror{"'" + k + "' needs more words"};
    };
    if (k == "seed") {
        need(2);
        // Called for its exception alone: with --seed on the command line the first pass skips
        // this line, and a mistake in it would go unnoticed.
        seedof(w[1]);  // taken before the other lines, checked here
    } else if (k == "duration") {
        need(2);
        duration = length(w[1]);
        if (duration == 0)
            throw parseerror{"a duration above 0"};
    } else if (k == "epoch") {
        need(2);
        epoch = epochof(w[1]);
    } else if (k == "sample") {
        need(3);
        if (w[1] == "every")
            sampleevery = length(w[2]);
        else if (w[1] == "rounds")
            roundname = w[2];  // hosts may be declared further down
        else
            throw parseerror{"sample every D | sample rounds HOST"};
    } else if (k == "jitter") {
        need(3);
        if (w[1] != "start")
            throw parseerror{"jitter start D"};
        startjitter = length(w[2]);
    } else if (k == "loopback") {
        need(2);
        loopdelay = length(w[1]);
    } else if (k == "network") {
        need(3);
        network n;
        n.name = w[1];
        auto slash = w[2].find('/');
        if (slash == std::string::npos)
            throw parseerror{"network NAME A.B.C.D/LEN"};
        // std::stoi throws for text that is no number; `checked` in load() turns that into a "bad
        // number" message with the line.
        int len = std::stoi(w[2].substr(slash + 1));
        if (len < 8 || len > 30)
            throw parseerror{"prefix length 8 to 30"};
        n.mask = htonl(len == 0 ? 0 : ~0u << (32 - len));
        n.net = address(w[2].substr(0, slash)) & n.mask;
        n.bcast = n.net | ~n.mask;
        // The rule is only a vehicle for reading the four link values with the same parser; one
        // that picks out a network or hosts is refused, since these values are for the whole
        // network.
        rule r;
        parserule(r, w, 3);
        if (r.net >= 0 || !r.src.empty() || !r.dst.empty())
            throw parseerror{"a network takes delay, jitter, loss and dup"};
        n.link.delay = r.delay.value_or(n.link.delay);
        n.link.jitter = r.jitter.value_or(0);
        n.link.loss = r.loss.value_or(0);
        n.link.dup = r.dup.value_or(0);
        for (const network &o : nets)
            if (o.name == n.name)
                throw parseerror{"network " + n.name + " declared twice"};
        nets.push_back(n);
    } else if (k == "host") {
        need(2);
        for (const host &o : hosts)
            if (o.name == w[1])
                throw parseerror{"host " + w[1] + " declared twice"};
        // hostdesc::hostname has 64 bytes, one of them for the closing zero.
        if (w[1].empty() || w[1].size() > 63)
            throw parseerror{"a host name has 1 to 63 characters"};
        hosts.emplace_back();
        host &h = hosts.back();
        h.name = w[1];
        i64 offset = 0;
        // A word is either one of three options, each with a value after it, or the name of a
        // network to join, with "=address" when the address is not to be picked automatically. The
        // interfaces become eth0, eth1 and so on in the order of these words.
        for (std::size_t i = 2; i < w.size(); i++) {
            const std::string &word = w[i];
            if (word == "offset" || word == "drift" || word == "slew") {
                if (i + 1 >= w.size())
                    throw parseerror{"'" + word + "' wants a value"};
                const std::string &v = w[++i];
                if (word == "offset")
                    offset = span(v);
                else if (word == "drift")
                    h.clk.drift = ppmunits(v);
                else if (v == "instant" || v == "kernel")
                    h.clk.instant = v == "instant";
                else
                    throw parseerror{"slew kernel|instant"};
                continue;
            }
            auto eq = word.find('=');
            // Without "=" the position is npos, and substr() then gives the whole word.
            int n = netid(word.substr(0, eq));
            if (nets[static_cast<std::size_t>(n)].ptp)
                throw parseerror{"a point-to-point link is made with ptp"};
            addiface(h, n,
                     eq == std::string::npos
                         ? std::nullopt
                         : std::optional<in_addr_t>(address(word.substr(eq + 1))));
        }
        if (h.clk.drift > sim::MAX_FREQ || h.clk.drift < -sim::MAX_FREQ)
            throw parseerror{"drift within +-500 ppm"};
        h.clk.base_clock = offset;  // made absolute in prepare()
    } else if (k == "ptp") {
        // ptp NAME HOSTA HOSTB ADDR_A ADDR_B [delay ...]
        need(6);
        network n;
        n.name = w[1];
        n.ptp = true;
        n.mask = 0xffffffff;
        int a = hostid(w[2]), b = hostid(w[3]);
        in_addr_t aa = address(w[4]), ba = address(w[5]);
        rule r;
        parserule(r, w, 6);
        n.link.delay = r.delay.value_or(n.link.delay);
        n.link.jitter = r.jitter.value_or(0);
        n.link.loss = r.loss.value_or(0);
        n.link.dup = r.dup.value_or(0);
        nets.push_back(n);
        int id = static_cast<int>(nets.size()) - 1;
        // Counts the point-to-point interfaces the host already has, so that they are named ptp0,
        // ptp1 and so on, apart from the eth numbers.
        std::size_t ptps = 0;
        // Runs once for each end with the addresses swapped: what is the own address on one side
        // is the peer on the other.
        for (auto [hh, addr, peer] : {std::tuple{a, aa, ba}, {b, ba, aa}}) {
            host &h = hosts[static_cast<std::size_t>(hh)];
            ptps = 0;
            for (const iface &f : h.ifs)
                ptps += f.name.starts_with("ptp");
            iface f{};
            f.net = id;
            f.name = "ptp" + std::to_string(ptps);
            f.addr = addr;
            f.mask = 0xffffffff;
            f.peer = peer;
            f.flags = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_NOARP;
            nets.back().members.emplace_back(hh, static_cast<int>(h.ifs.size()));
            nets.back().byaddr[addr] = hh;
            h.ifs.push_back(f);
        }
    } else if (k == "link") {
        // Has no name, so it stays for the whole run.
        rule r;
        parserule(r, w, 1);
        rules.push_back(r);
    } else if (k == "at") {
        need(3);
        const std::string &when = w[1];
        i64 t;
        auto tilde = when.find('~');
        if (tilde != std::string::npos) {
            // at T~J: T plus a seeded uniform draw in [0, J)
            t = length(when.substr(0, tilde));
            // Drawn while the file is read, in the order of its lines; a new `at` line with a "~"
            // therefore shifts the draws of everything after it. A J of 0 gives T itself and draws
            // nothing.
            t += rand.below(length(when.substr(tilde + 1)));
        } else {
            t = length(when);
        }
        // Only stored here: the hosts it names may be declared further down, so checkaction()
        // looks at it once the whole file is read.
        actions.push_back(action{t, line, std::vector<std::string>(w.begin() + 2, w.end())});
    } else {
        throw parseerror{"unknown line '" + k + "'"};
    }
}

void simulator::load(const std::string &path)
{
    // Goes over the file twice: once for the seed and once for everything else. Then the names and
    // actions that could not be checked line by line are checked against the complete lists of
    // hosts and networks.
    std::ifstream in(path);
    if (!in)
        fatal("cannot read scenario " + path + ": " + std::strerror(errno));
    // The seed decides the draws of the scenario itself (at T~J) too: it
    // must be known before the first of them.
    std::vector<std::pair<int, std::vector<std::string>>> lines;
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
        // Counts blank and comment lines as well, so that the number in a message is the one an
        // editor shows.
        n++;
        std::vector<std::string> w;
        std::istringstream ws(text);
        std::string word;
        while (ws >> word) {
            // A "#" opens a comment only at the start of a word; inside one it is an ordinary
            // character.
            if (word[0] == '#')
                break;
            w.push_back(word);
        }
        if (!w.empty())
            lines.emplace_back(n, w);
    }
    // Every line is checked before the first simulated second: a mistake
    // is reported with its file and line, and nothing of a run is written.
    auto checked = [&](int line, const auto &what) {
        try {
            what();
        } catch (const parseerror &e) {
            fatal(path + ":" + std::to_string(line) + ": " + e.what);
        } catch (const std::exception &e) {
            fatal(path + ":" + std::to_string(line) + ": bad number");
        }
    };
    for (const auto &entry : lines) {
        const std::vector<std::string> &w = entry.second;
        // Of several seed lines the last one counts. One without a number is left for parseline()
        // to report.
        if (w[0] == "seed" && w.size() >= 2 && !opt.seedgiven)
            checked(entry.first, [&] { opt.seed = seedof(w[1]); });
    }
    // The multiplier is odd, so different seeds give different states, and adding 1 keeps seed 0
    // away from the all-zero state.
    rand = rng{opt.seed * 0x2545f4914f6cdd1dULL + 1};
    // The default; an epoch line replaces it while the lines are parsed.
    epoch = epochof("2025-01-06T08:00:00");
    // The host of `sample rounds` is looked up after the last line, and a wrong name should still
    // be reported with the line it stands on.
    int roundline = 0;
    for (const auto &entry : lines) {
        const std::vector<std::string> &w = entry.second;
        checked(entry.first, [&] { parseline(w, entry.first); });
        if (w[0] == "sample" && w.size() >= 3 && w[1] == "rounds")
            roundline = entry.first;
    }
    if (duration < 0)
        fatal(path + ": no duration line");
    if (!roundname.empty())
        checked(roundline, [&] { roundhost = hostid(roundname); });
    if (hosts.empty())
        fatal(path + ": no host");
    for (const action &a : actions)
        checked(a.line, [&] { checkaction(a.words); });
    // The sort has to be stable: actions at the same time are carried out in the order they have
    // in the file.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const action &a, const action &b) { return a.t < b.t; });
    // Hosts started on one line are started one by one, each with a start
    // jitter of its own: drawn alike, equal clocks would seed their random
    // numbers alike.
    std::vector<action> each;
    for (const action &a : actions) {
        if (a.words[0] != "start" && a.words[0] != "restart") {
            each.push_back(a);
            continue;
        }
        // "start a,b" becomes two actions at the same time with one host each, and run() then
        // draws a jitter for each. checkaction() has made sure that words[1] exists.
        for (int h : hostlist(a.words[1])) {
            action one = a;
            one.words[1] = hosts[static_cast<std::size_t>(h)].name;
            each.push_back(one);
        }
    }
    actions = each;
}

// What perform() will do with an action, checked without doing it.
void simulator::checkaction(const std::vector<std::string> &w) const
{
    // The parsing functions called here are wanted only for their exceptions; their results are
    // dropped. A new verb has to be added both here and in perform().
    const std::string &verb = w[0];
    auto need = [&](std::size_t n) {
        if (w.size() < n)
            throw parseerror{"'" + verb + "' needs more words"};
    };
    if (verb == "start" || verb == "restart" || verb == "kill") {
        need(2);
        hostlist(w[1]);
        // A restart uses the arguments of the last start, so arguments here would be silently
        // lost.
        if (verb != "start" && w.size() > 2)
            throw parseerror{"'" + verb + " HOSTS' takes no arguments"};
    } else if (verb == "run") {
        need(3);
        hostid(w[1]);
    } else if (verb == "step" || verb == "offset") {
        need(3);
        hostlist(w[1]);
        span(w[2]);
    } else if (verb == "drift") {
        need(3);
        hostlist(w[1]);
        i64 d = ppmunits(w[2]);
        if (d > sim::MAX_FREQ || d < -sim::MAX_FREQ)
            throw parseerror{"drift within +-500 ppm"};
    } else if (verb == "partition") {
        need(5);
        // There must be at least one word on each side of the "/". The slash stands alone as a
        // word; a second one would be taken for a host name and refused as unknown.
        auto slash = std::find(w.begin() + 2, w.end(), "/");
        if (slash == w.begin() + 2 || slash == w.end() || slash + 1 == w.end())
            throw parseerror{"partition NAME HOSTS / HOSTS"};
        for (auto it = w.begin() + 2; it != w.end(); ++it)
            if (it != slash)
                hostlist(*it);
    } else if (verb == "rule") {
        need(2);
        rule r;
        parserule(r, w, 2);
    } else if (verb == "heal" || verb == "clear" || verb == "sample" || verb == "stop") {
        // heal and clear may name a rule, sample and stop take nothing.
        if (w.size() > (verb == "heal" || verb == "clear" ? 2U : 1U))
            throw parseerror{"too many words for '" + verb + "'"};
    } else {
        throw parseerror{"unknown action '" + verb + "'"};
    }
}

// ---------------------------------------------------------------------------
// Setting up the hosts' files and the run's records

void writefile(const std::string &path, const std::string &text)
{
    // The "e" opens the file with O_CLOEXEC, so the simulated processes do not inherit it. The
    // result of fclose() counts too, since a full disk may show only when the buffer is written
    // out.
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        fatal("cannot write " + path + ": " + std::strerror(errno));
}

// Creates each directory along the path in turn. An absolute path starts with an empty piece,
// which adds the leading "/" and is then skipped. Directories that exist already are accepted.
void makedirs(const std::string &path)
{
    std::string cur;
    for (const std::string &part : split(path, '/')) {
        cur += part + "/";
        if (part.empty())
            continue;
        if (mkdir(cur.c_str(), 0755) < 0 && errno != EEXIST)
            fatal("cannot make " + cur + ": " + std::strerror(errno));
    }
}

// Callback for nftw(). It removes files and directories alike; a directory is empty by the time
// its turn comes, because the walk is made with FTW_DEPTH. Returning 0 lets the walk go on.
int removeentry(const char *path, const struct stat *, int, FTW *)
{
    if (remove(path) < 0)
        fatal(std::string("cannot remove ") + path + ": " + std::strerror(errno));
    return 0;
}

// A directory of results holds one run: the files of one made there before
// are removed first; a directory holding anything else is refused.
void makeoutdir(const std::string &dir)
{
    makedirs(dir);
    static const std::set<std::string> ours = {"hosts", "samples.csv", "roles.csv", "events.csv",
                                               "run.json"};
    // The names are collected first and removed afterwards, so a directory with one foreign entry
    // is refused before anything in it has been deleted.
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        fatal("cannot read " + dir + ": " + std::strerror(errno));
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (!ours.contains(name)) {
            closedir(d);
            std::string m = "--out ";
            m += dir;
            m += " holds ";
            m += name;
            m += ", which no run made: give an empty or new directory";
            fatal(m);
        }
        found.push_back(dir);
        found.back() += "/";
        found.back() += name;
    }
    closedir(d);
    // FTW_PHYS keeps the walk from following symbolic links out of the directory: a link is
    // removed, its target is not.
    for (const std::string &path : found)
        nftw(path.c_str(), removeentry, 16, FTW_DEPTH | FTW_PHYS);
}

void simulator::prepare()
{
    makeoutdir(opt.out);
    // The same hosts file goes to every host, with a line for each address in the scenario, so
    // names resolve alike everywhere and without a name server. The nsswitch.conf below allows
    // files as the only source.
    std::string hoststext = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";
    std::string netstext;
    for (const host &h : hosts)
        for (const iface &f : h.ifs)
            hoststext += dotted(f.addr) + "\t" + h.name + "\n";
    // Point-to-point links have no network number and are left out.
    for (const network &n : nets)
        if (!n.ptp)
            netstext += n.name + "\t" + dotted(n.net) + "\n";
    const std::string nsswitch = "passwd: files\ngroup: files\nhosts: files\nnetworks: files\n"
                                 "services: files\nprotocols: files\n";
    for (std::size_t i = 0; i < hosts.size(); i++) {
        host &h = hosts[i];
        h.dir = opt.out + "/hosts/" + h.name;
        makedirs(h.dir + "/etc");
        makedirs(h.dir + "/log");
        makedirs(h.dir + "/lib");
        makedirs(h.dir + "/out");
        writefile(h.dir + "/etc/hosts", hoststext);
        writefile(h.dir + "/etc/networks", netstext);
        writefile(h.dir + "/etc/services", "kairon\t\t525/udp\n");
        writefile(h.dir + "/etc/nsswitch.conf", nsswitch);
        unlink((h.dir + "/log/kairon.log").c_str());
        h.syslog = std::fopen((h.dir + "/syslog").c_str(), "we");
        h.wtmp = std::fopen((h.dir + "/wtmp").c_str(), "we");
        if (!h.syslog || !h.wtmp)
            fatal("cannot write in " + h.dir);
        // The clock starts at the true time plus the host's offset; the
        // monotonic clock at an uptime of its own.
        i64 offset = h.clk.base_clock;
        h.clk.base_true = 0;
        h.clk.base_clock = epoch + offset;
        // Between 600 and 3600 seconds. The difference kept in the next line makes the monotonic
        // clock read this uptime at the start. The hosts draw in the order of their declaration.
        i64 uptime = (600 + rand.below(3000)) * NS_PER_S + rand.below(NS_PER_S);
        h.clk.wallmono = h.clk.base_clock - uptime;
        // Starting points from 32768 to 52767, so that hosts do not all hand out the same
        // automatic ports.
        h.nextport = static_cast<uint16_t>(32768 + rand.below(20000));
    }
    samples = std::fopen((opt.out + "/samples.csv").c_str(), "we");
    rolesf = std::fopen((opt.out + "/roles.csv").c_str(), "we");
    eventsf = std::fopen((opt.out + "/events.csv").c_str(), "we");
    if (!samples || !rolesf || !eventsf)
        fatal("cannot write in " + opt.out);
    std::fputs("time,host,offset_ms,master,master_offset_ms,role,why,pending_ms,corrected_s\n",
               samples);
    std::fputs("time,network,masters\n", rolesf);
    std::fputs("time,host,event,detail\n", eventsf);
}

void simulator::record(const std::string &hostname, const std::string &what,
                       const std::string &detail)
{
    // Makes the detail one CSV field: line breaks become blanks, and a text with a comma or a
    // quote is put in quotes with inner quotes doubled, so a,"b" becomes "a,""b""". The time
    // written is the true time since the start of the run, not the host's clock.
    std::string d = detail;
    for (char &c : d)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (d.find_first_of(",\"") != std::string::npos) {
        std::string q = "\"";
        for (char c : d)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        d = q + "\"";
    }
    std::fprintf(eventsf, "%s,%s,%s,%s\n", fmtns(now).c_str(), hostname.c_str(), what.c_str(),
                 d.c_str());
}

// ---------------------------------------------------------------------------
// Processes

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &w : v)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Runs in the child between clone and exec. It writes to descriptor 2 directly and leaves with
// _exit(), because the child holds a copy of the server's stdio state that must not be flushed or
// cleaned up a second time. The message goes to the server's stderr, or to the process's output
// file once descriptor 2 has been replaced.
void childfail(const char *what)
{
    char b[256];
    int n = std::snprintf(b, sizeof b, "kairon-sim: starting the process: %s: %s\n", what,
                          std::strerror(errno));
    if (write(2, b, static_cast<std::size_t>(n)) < 0) {
    }
    _exit(127);
}

void bindover(const std::string &from, const char *to)
{
    // Lays a file or directory of the host over the system's one. The target has to exist, and the
    // effect stays inside the child's own mount namespace.
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) < 0)
        childfail(to);
}

void dropsystime()
{
    // With this capability gone the process cannot set the machine's real clock, even by a call
    // that goes past the library. It has to leave the bounding set as well as the inheritable set:
    // a root process gains at execve whatever either of them still holds.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) < 0)
        childfail("dropping CAP_SYS_TIME");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two 32-bit elements;
    // CAP_TO_INDEX and CAP_TO_MASK pick the element and the bit.
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) < 0)
        childfail("capget");
    data[CAP_TO_INDEX(CAP_SYS_TIME)].inheritable &= ~CAP_TO_MASK(CAP_SYS_TIME);
    data[CAP_TO_INDEX(CAP_SYS_TIME)].effective &= ~CAP_TO_MASK(CAP_SYS_TIME);
    data[CAP_TO_INDEX(CAP_SYS_TIME)].permitted &= ~CAP_TO_MASK(CAP_SYS_TIME);
    if (syscall(SYS_capset, &hdr, data) < 0)
        childfail("capset");
}

// Starts one process with a mount, host name and pid namespace of its own and returns its index.
// It does not wait for the process or give it the turn: the caller sets `current` and calls
// serve().
int simulator::spawn(int h, const std::vector<std::string> &argv, bool daemon)
{
    host &ho = hosts[static_cast<std::size_t>(h)];
    int sv[2];
    // SOCK_SEQPACKET keeps each request and answer one message, so no framing is needed. With
    // close-on-exec no later process inherits the server's ends of the other pairs.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        fatal(std::string("socketpair: ") + std::strerror(errno));
    process p;
    p.host = h;
    p.argv = argv;
    // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole name is kept.
    p.prog = argv[0].substr(argv[0].rfind('/') + 1);
    p.daemon = daemon;
    p.out = ho.dir + "/out/" + std::to_string(ho.spawned++) + "." + p.prog + ".out";
    int outfd = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outfd < 0)
        fatal("cannot write " + p.out);

    // The whole environment, built afresh: nothing of the caller's environment reaches the
    // processes, so it cannot change a run.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "TZ=UTC0",
                                    "HOME=/",
                                    "LANG=C",
                                    "LD_PRELOAD=" + opt.preload,
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    // These arrays point into the strings of `argv` and `env`, which therefore have to stay
    // unchanged until the exec.
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    const std::string etc = ho.dir + "/etc/", log = ho.dir + "/log", lib = ho.dir + "/lib";

    // Nothing buffered may be written twice, by the child too.
    if (std::fflush(nullptr) != 0)
        fatal(std::string("flushing before a start: ") + std::strerror(errno));
    // A host of its own: mount namespace (its /etc files, /var/log and
    // /var/lib), host
    // name, and a pid namespace, so that its pids are the same in every run.
    long pid = syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | SIGCHLD, nullptr,
                       nullptr, nullptr, nullptr);
    if (pid < 0)
        fatal(std::string("clone: ") + std::strerror(errno));
    if (pid == 0) {
        // Takes the process down with the server, should the server die without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Has to come before the bind mounts: on a shared mount tree they would spread to the real
        // system's /etc and /var.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
            childfail("making / private");
        bindover(etc + "hosts", "/etc/hosts");
        bindover(etc + "services", "/etc/services");
        bindover(etc + "networks", "/etc/networks");
        bindover(etc + "nsswitch.conf", "/etc/nsswitch.conf");
        bindover(log, "/var/log");
        bindover(lib, "/var/lib");
        if (sethostname(ho.name.data(), ho.name.size()) < 0)
            childfail("sethostname");
        // The copy that dup2() makes has no close-on-exec flag, so this descriptor alone survives
        // the exec, while both ends of the original pair are closed by it.
        if (dup2(sv[1], sim::SIM_FD) < 0)
            childfail("dup2");
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(outfd, 1) < 0 || dup2(outfd, 2) < 0)
            childfail("standard descriptors");
        if (chdir("/") < 0)
            childfail("chdir");
        dropsystime();
        // Returns only when it failed, so the line after it always reports an error.
        execve(cargv[0], cargv.data(), cenv.data());
        childfail(cargv[0]);
    }
    // The server must not keep the process's end open: the end of the process shows as an end of
    // file on sv[0], and that comes only when no copy of the other end is left.
    close(sv[1]);
    close(outfd);
    p.pid = static_cast<pid_t>(pid);
    p.fd = sv[0];
    // Bounds how long serve() blocks for a process that makes no call; recv() then fails with
    // EAGAIN, which serve() reports as a stall.
    timeval tv{opt.stall, 0};
    setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    procs.push_back(std::move(p));
    int id = static_cast<int>(procs.size()) - 1;
    ho.pids.push_back(id);
    if (daemon)
        ho.daemon = id;
    record(ho.name, daemon ? "start" : "run", joined(argv));
    return id;
}

// The last lines of a file, joined by " | " so that they fit in one message. An unreadable file
// gives an empty text.
std::string simulator::tail(const std::string &path, int lines) const
{
    std::ifstream in(path);
    std::deque<std::string> last;
    std::string l;
    while (std::getline(in, l)) {
        last.push_back(l);
        if (static_cast<int>(last.size()) > lines)
            last.pop_front();
    }
    std::string out;
    for (const std::string &x : last)
        out += (out.empty() ? "" : " | ") + x;
    return out;
}

std::string statustext(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// Called when the socket shows that the process is gone. The end of the socket may come slightly
// before the process can be waited for, hence the polling each millisecond; after ten seconds it
// is killed. exited() then does the bookkeeping.
void simulator::reap(int p)
{
    process &pr = procs[static_cast<std::size_t>(p)];
    int status = 0;
    // It has closed its end or is about to: give it ten seconds of real time.
    for (int i = 0; i < 10000; i++) {
        pid_t r = waitpid(pr.pid, &status, WNOHANG);
        if (r == pr.pid) {
            exited(p, status, true);
            return;
        }
        // There is no such child to wait for, so its status is unknown and recorded as 0.
        if (r < 0) {
            exited(p, 0, true);
            return;
        }
        usleep(1000);
    }
    kill(pr.pid, SIGKILL);
    waitpid(pr.pid, &status, 0);
    exited(p, status, true);
}

// Closes what the process had open, takes it off its host and records its end with the last lines
// of its output. A second call for the same process does nothing.
void simulator::exited(int p, int status, bool)
{
    process &pr = procs[static_cast<std::size_t>(p)];
    if (pr.st == pstate::exited)
        return;
    pr.st = pstate::exited;
    if (pr.fd >= 0)
        close(pr.fd);
    pr.fd = -1;
    host &h = hosts[static_cast<std::size_t>(pr.host)];
    // A copy, because closesocket() takes entries out of h.sids while the loop runs.
    const std::vector<int> mine = h.sids;
    for (int s : mine)
        if (socks[static_cast<std::size_t>(s)].proc == p)
            closesocket(s);
    std::erase(h.pids, p);
    if (h.daemon == p)
        h.daemon = -1;
    std::string what = pr.daemon ? (pr.killed ? "killed" : "exit") : "done";
    record(h.name, what, pr.prog + ": " + statustext(status) + ": " + tail(pr.out, 3));
    // Gives up the turn; this is what ends the loop in serve() when the process died during its
    // own turn.
    if (current == p)
        current = -1;
}

// Takes no simulated time: the process is gone when this returns. The flag is set before exited()
// runs, which then records "killed" in place of "exit" for a daemon. Events and ready entries that
// still name the process are passed over later, since it is no longer waiting.
void simulator::killproc(int p)
{
    process &pr = procs[static_cast<std::size_t>(p)];
    if (pr.st == pstate::exited)
        return;
    pr.killed = true;
    kill(pr.pid, SIGKILL);
    int status = 0;
    waitpid(pr.pid, &status, 0);
    exited(p, status, true);
}

// ---------------------------------------------------------------------------
// Scheduling

void simulator::schedule(i64 t, int kind, int a, uint64_t gen)
{
    events.push(event{t, seq++, kind, a, gen});
}

void simulator::makeready(int p)
{
    // Only queues the process. The answer is made in resume(), when its turn comes, so that it
    // covers everything that arrived up to then.
    process &pr = procs[static_cast<std::size_t>(p)];
    if (pr.inready || pr.st != pstate::waiting)
        return;
    pr.inready = true;
    ready.push_back(p);
}

// Sets each entry's revents; returns how many have any.
int simulator::readiness(std::vector<sim::waitentry> &w) const
{
    int n = 0;
    for (sim::waitentry &e : w) {
        e.revents = 0;
        if (e.sid < 0 || e.sid >= static_cast<int>(socks.size()) ||
            !socks[static_cast<std::size_t>(e.sid)].open) {
            // A closed or unknown socket counts as ready, so a wait on it returns at once, as
            // poll() does.
            e.revents = POLLNVAL;
            n++;
            continue;
        }
        const socket_t &s = socks[static_cast<std::size_t>(e.sid)];
        if ((e.events & POLLIN) && !s.q.empty())
            e.revents |= POLLIN;
        // A send never blocks here, so every socket is writable at any time.
        if (e.events & POLLOUT)
            e.revents |= POLLOUT;
        // Reported whether or not it was asked for, as poll() does with errors.
        if (s.error)
            e.revents |= POLLERR;
        n += e.revents != 0;
    }
    return n;
}

// The answer to a wait that ends with n entries ready.
void waitanswer(const std::vector<sim::waitentry> &w, int n, sim::answer &ans)
{
    ans.ret = n;
    ans.len = static_cast<uint32_t>(w.size() * sizeof(sim::waitentry));
    if (ans.len > 0)
        std::memcpy(ans.data, w.data(), ans.len);
}

// The answer to a receive of at most len bytes: the first datagram queued.
void recvanswer(const dgram &d, i64 len, int flags, sim::answer &ans)
{
    // Of a datagram longer than the buffer only the start is given, and the rest is lost when the
    // caller takes it off the queue. With MSG_TRUNC the result is the full length all the same, as
    // on Linux: 100 bytes read into a buffer of 40 copy 40 and return 100.
    std::size_t n = std::min<std::size_t>(d.data.size(), static_cast<std::size_t>(len));
    std::memcpy(ans.data, d.data.data(), n);
    ans.len = static_cast<uint32_t>(n);
    ans.addr = d.from;
    ans.c = d.stamped ? 1 : 0;
    ans.d = d.stamp;
    ans.ret = (flags & MSG_TRUNC) ? static_cast<i64>(d.data.size()) : static_cast<i64>(n);
}

// A wait's deadline on the host's monotonic clock, as a true time.
void simulator::setwait(int p)
{
    // The process counts in its own clock, which may run fast or slow, so the end of its wait has
    // to be converted to true time before it can be scheduled. Raising `gen` first makes an
    // earlier wake event of this process void, also when the new wait has no deadline.
    process &pr = procs[static_cast<std::size_t>(p)];
    pr.gen++;
    if (pr.deadline_mono < 0) {
        pr.deadline = -1;
        return;
    }
    const host &h = hosts[static_cast<std::size_t>(pr.host)];
    pr.deadline = h.clk.whenmono(pr.deadline_mono, now);
    schedule(pr.deadline, EV_WAKE, p, pr.gen);
}

// The host's clock changed its rate: its waiting processes' deadlines move.
void simulator::retime(int h)
{
    // The deadline on the host's clock stays as it is; only the true time at which it falls is
    // worked out again. Whoever changes the rate of a clock has to call this, or the waits would
    // end at the moment the old rate gave. A process already in the ready queue is answered at
    // once and needs no new event.
    for (int p : hosts[static_cast<std::size_t>(h)].pids) {
        process &pr = procs[static_cast<std::size_t>(p)];
        if (pr.st == pstate::waiting && pr.deadline_mono >= 0 && !pr.inready)
            setwait(p);
    }
}

void simulator::resume(int p)
{
    process &pr = procs[static_cast<std::size_t>(p)];
    // Cleared before anything else, so that a process that goes on waiting can be queued again by
    // the next arrival.
    pr.inready = false;
    if (pr.st != pstate::waiting)
        return;
    sim::answer ans{};
    if (pr.recvsid >= 0) {
        socket_t &s = socks[static_cast<std::size_t>(pr.recvsid)];
        if (!s.open) {
            ans.ret = -1;
            ans.err = EBADF;
        } else if (s.q.empty()) {
            return;  // still nothing: it goes on waiting
        } else {
            recvanswer(s.q.front(), pr.recvlen, pr.recvflags, ans);
            s.q.pop_front();
        }
        pr.recvsid = -1;
    } else {
        int n = readiness(pr.wait);
        // Something arrived that this wait does not ask for, or another process cannot have been
        // meant: no entry is ready and the deadline is not reached. With the deadline reached the
        // answer goes out with n = 0, which is a timeout.
        if (n == 0 && (pr.deadline < 0 || now < pr.deadline))
            return;  // woken for nothing
        waitanswer(pr.wait, n, ans);
    }
    // Makes the wake event of the finished wait void, should it still be in the queue.
    pr.gen++;
    pr.deadline = -1;
    pr.deadline_mono = -1;
    pr.st = pstate::running;
    // Set before reply(): when the process turns out to be dead, reply() ends in exited(), which
    // clears `current` again. The other way round a dead process would keep the turn.
    current = p;
    reply(p, ans);
}

void simulator::reply(int p, sim::answer &ans)
{
    process &pr = procs[static_cast<std::size_t>(p)];
    const host &h = hosts[static_cast<std::size_t>(pr.host)];
    // The clocks are read at the moment of sending, not when the request came; for a wait the two
    // lie apart by the time waited.
    ans.realtime_ns = h.clk.read(now);
    ans.mono_ns = h.clk.mono(now);
    // Sends the fixed part and only as much data as is used; the receiver learns the length from
    // ans.len.
    std::size_t n = offsetof(sim::answer, data) + ans.len;
    if (send(pr.fd, &ans, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        reap(p);
}

const char *opname(uint32_t op)
{
    // Indexed by sim::op, so the order has to match the enum; index 0 is for a process that has
    // not made a call yet.
    static const char *const names[] = {
        "none",        "hello",   "socket",   "bind", "connect",  "setsockopt", "getsockopt",
        "getsockname", "sendto",  "recvfrom", "wait", "close",    "pending",    "adjtime",
        "adjtimex",    "settime", "syslog",   "wtmp", "uncovered"};
    return op < sizeof names / sizeof names[0] ? names[op] : "unknown";
}

// Runs the current process until it waits or ends.
void simulator::serve(int p)
{
    // Requests are taken from this one process alone. It keeps the turn until handle() sends it to
    // wait or it ends; both change `current`, and that ends the loop.
    sim::request r;
    sim::answer ans;
    while (current == p) {
        process &pr = procs[static_cast<std::size_t>(p)];
        ssize_t n = recv(pr.fd, &r, sizeof r, 0);
        // An end of file means that the process has closed its end, in practice that it ended.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            reap(p);
            return;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The process neither waits nor ends: a call outside the
            // simulation, or a loop that never waits.
            failure = "host " + hosts[static_cast<std::size_t>(pr.host)].name + ": " + pr.prog +
                      " (pid " + std::to_string(pr.pid) + ") made no call for " +
                      std::to_string(opt.stall) + " s of real time after its call " +
                      opname(pr.lastop) + "; its output: " + tail(pr.out, 5);
            ended = true;
            return;
        }
        // Shorter than the fixed part of a request: the other end does not speak the protocol, and
        // the process is given up.
        if (n < static_cast<ssize_t>(offsetof(sim::request, data))) {
            reap(p);
            return;
        }
        pr.calls++;
        calls++;
        pr.lastop = r.op;
        // Clears the fixed part only; the 2048 bytes of data are left as they are, since ans.len
        // tells how much of them is valid. Handlers rely on this: ret = 0 and len = 0 stand for
        // plain success.
        std::memset(&ans, 0, offsetof(sim::answer, data));
        if (handle(p, r, static_cast<std::size_t>(n), ans))
            reply(p, ans);
    }
}

// ---------------------------------------------------------------------------
// Calls

int timexmodes_ok(uint32_t modes)
{
    // Of these modes only the single-shot adjustment, ADJ_SETOFFSET and ADJ_FREQUENCY change the
    // clock in OP_ADJTIMEX; the others are accepted without effect. A bit outside the list is
    // refused with EINVAL.
    const uint32_t known = ADJ_OFFSET_SINGLESHOT | ADJ_OFFSET_SS_READ | ADJ_FREQUENCY | ADJ_STATUS |
                           ADJ_MAXERROR | ADJ_ESTERROR | ADJ_TIMECONST | ADJ_SETOFFSET | ADJ_NANO |
                           ADJ_MICRO;
    return (modes & ~known) == 0;
}

bool simulator::handle(int p, const sim::request &r, std::size_t n, sim::answer &ans)
{
    process &pr = procs[static_cast<std::size_t>(p)];
    host &h = hosts[static_cast<std::size_t>(pr.host)];
    // Returns true so that `return fail(...)` sends the error as an answer.
    auto fail = [&](int err) {
        ans.ret = -1;
        ans.err = err;
        return true;
    };
    // A process reaches its own open sockets only; the number of another process's socket is
    // treated like a closed one.
    auto sockof = [&](int sid) -> socket_t * {
        if (sid < 0 || sid >= static_cast<int>(socks.size()))
            return nullptr;
        socket_t &s = socks[static_cast<std::size_t>(sid)];
        return s.open && s.proc == p ? &s : nullptr;
    };
    // The length the process states is not taken beyond what arrived. serve() has made sure that n
    // covers the fixed part, so the subtraction cannot wrap.
    const std::size_t datalen = std::min<std::size_t>(r.len, n - offsetof(sim::request, data));

    switch (r.op) {
    case sim::OP_HELLO: {
        if (r.a != sim::PROTO_VERSION)
            return fail(EPROTO);
        // Stays zero when no addresses were sent, and roles() then does not look into the process.
        sim::daemonsyms ds{};
        if (datalen >= sizeof ds)
            std::memcpy(&ds, r.data, sizeof ds);
        pr.nettable = ds.nettable;
        pr.upnet = ds.upnet;
        pr.st = pstate::running;
        sim::hostdesc d{};
        std::snprintf(d.hostname, sizeof d.hostname, "%s", h.name.c_str());
        // A number of its own for each process, drawn from the run's generator, so that even the
        // processes' own randomness repeats with the seed.
        d.seed = rand.next();
        sim::ifdesc lo{};
        std::strcpy(lo.name, "lo");
        lo.flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        lo.addr = htonl(INADDR_LOOPBACK);
        lo.mask = htonl(0xff000000);
        // The loopback interface always comes first and takes one of the MAXIFS places.
        d.ifs[d.nifs++] = lo;
        for (const iface &f : h.ifs) {
            if (d.nifs >= sim::MAXIFS)
                break;
            sim::ifdesc x{};
            std::snprintf(x.name, sizeof x.name, "%s", f.name.c_str());
            x.flags = f.flags;
            x.addr = f.addr;
            x.mask = f.mask;
            x.broadaddr = f.bcast;
            x.dstaddr = f.peer;
            d.ifs[d.nifs++] = x;
        }
        std::memcpy(ans.data, &d, sizeof d);
        ans.len = sizeof d;
        return true;
    }
    case sim::OP_SOCKET:
        ans.ret = newsocket(pr.host, p, r.a == SOCK_RAW);
        return true;
    case sim::OP_CLOSE:
        if (!sockof(r.sid))
            return fail(EBADF);
        closesocket(r.sid);
        return true;
    case sim::OP_BIND: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        if (s->bound)
            return fail(EINVAL);
        in_addr_t a = r.addr.sin_addr.s_addr;
        bool mine = a == INADDR_ANY || (ntohl(a) >> 24) == 127;
        for (const iface &f : h.ifs)
            mine = mine || a == f.addr || (a == f.bcast && !(f.flags & IFF_POINTOPOINT));
        if (!mine)
            return fail(EADDRNOTAVAIL);
        uint16_t port = ntohs(r.addr.sin_port);
        if (!s->raw && port != 0) {
            // Two sockets clash when they share the port and their addresses overlap, the wildcard
            // overlapping with any address, unless both have asked for address reuse. Raw sockets
            // have no ports and are left out.
            for (int os : h.sids)
                if (const socket_t &o = socks[static_cast<std::size_t>(os)];
                    os != r.sid && !o.raw && o.bound && o.port == port &&
                    (o.baddr == INADDR_ANY || a == INADDR_ANY || o.baddr == a) &&
                    !(o.reuse && s->reuse))
                    return fail(EADDRINUSE);
        }
        s->baddr = a;
        s->port = port;
        s->bound = true;
        // Port 0 asks for any free port; autobind() replaces the 0 stored above.
        if (!s->raw && port == 0)
            autobind(*s);
        return true;
    }
    case sim::OP_CONNECT: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        // Connecting to AF_UNSPEC dissolves the connection, as the sockets interface has it.
        if (r.addr.sin_family == AF_UNSPEC) {
            s->connected = false;
            return true;
        }
        bool bc, local;
        if (!route(pr.host, r.addr.sin_addr.s_addr, bc, local))
            return fail(ENETUNREACH);
        // A connected socket needs a port from here on, so that answers can find it.
        if (!s->bound && !s->raw)
            autobind(*s);
        s->connected = true;
        s->peer = r.addr;
        return true;
    }
    case sim::OP_SETSOCKOPT: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        // SO_RCVBUF stores twice the value asked for, as Linux does, with 2304 as the least and
        // twice 4194304 as the most: asking for 100000 gives 200000 and room for 260 datagrams.
        int v = static_cast<int>(r.c);
        if (r.a == SOL_SOCKET && r.b == SO_BROADCAST)
            s->broadcast = v != 0;
        else if (r.a == SOL_SOCKET && (r.b == SO_REUSEADDR || r.b == SO_REUSEPORT))
            s->reuse = v != 0;
        else if (r.a == SOL_SOCKET && r.b == SO_RCVBUF)
            s->rcvbuf = std::max<i64>(2304, 2 * std::min<i64>(std::max(v, 0), 4194304));
        else if (r.a == IPPROTO_IP && r.b == IP_RECVERR)
            s->recverr = v != 0;
        else if (r.a == SOL_SOCKET && r.b == SO_TIMESTAMPNS)
            s->timestampns = v != 0;
        // An option that is not listed above is accepted without effect, whereas reading one back
        // in OP_GETSOCKOPT fails with ENOPROTOOPT.
        return true;
    }
    case sim::OP_GETSOCKOPT: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        if (r.a == SOL_SOCKET && r.b == SO_ERROR) {
            ans.a = s->error;
            // Reading the error clears it, as SO_ERROR does.
            s->error = 0;
        } else if (r.a == SOL_SOCKET && r.b == SO_BROADCAST) {
            ans.a = s->broadcast;
        } else if (r.a == SOL_SOCKET && r.b == SO_REUSEADDR) {
            ans.a = s->reuse;
        } else if (r.a == SOL_SOCKET && r.b == SO_RCVBUF) {
            ans.a = s->rcvbuf;
        } else if (r.a == IPPROTO_IP && r.b == IP_RECVERR) {
            ans.a = s->recverr;
        } else if (r.a == SOL_SOCKET && r.b == SO_TIMESTAMPNS) {
            ans.a = s->timestampns;
        } else {
            return fail(ENOPROTOOPT);
        }
        return true;
    }
    case sim::OP_GETSOCKNAME: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        // With r.a at 1 the call asks for the peer's name instead of the socket's own.
        if (r.a == 1) {
            if (!s->connected)
                return fail(ENOTCONN);
            ans.addr = s->peer;
            return true;
        }
        ans.addr.sin_family = AF_INET;
        ans.addr.sin_addr.s_addr = s->baddr;
        ans.addr.sin_port = htons(s->port);
        // A connected socket bound to any address names the source address
        // its datagrams leave with, as the kernel's route gives it.
        bool bc, local;
        if (s->connected && s->baddr == INADDR_ANY)
            if (const iface *f = route(pr.host, s->peer.sin_addr.s_addr, bc, local))
                ans.addr.sin_addr.s_addr =
                    local ? (f->net < 0 ? s->peer.sin_addr.s_addr : f->addr) : f->addr;
        return true;
    }
    case sim::OP_SENDTO: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        sockaddr_in to = r.addr;
        // Here r.flags says whether the request carries an address; without one the datagram goes
        // to the connected peer.
        if (!r.flags) {
            if (!s->connected)
                return fail(EDESTADDRREQ);
            to = s->peer;
        } else if (to.sin_family != AF_INET) {
            return fail(EAFNOSUPPORT);
        }
        int err = 0;
        i64 ret = s->raw
                      ? sendicmp(r.sid, to, reinterpret_cast<const uint8_t *>(r.data), datalen, err)
                      : sendudp(r.sid, to, reinterpret_cast<const uint8_t *>(r.data), datalen, err);
        if (ret < 0)
            return fail(err);
        ans.ret = ret;
        return true;
    }
    case sim::OP_RECVFROM: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        if (r.flags & MSG_ERRQUEUE)
            return fail(EAGAIN);  // errors are reported through SO_ERROR
        // Queued datagrams come before a pending error: the error is reported once the queue is
        // empty.
        if (s->q.empty()) {
            if (s->error && !s->raw) {
                int e = s->error;
                s->error = 0;
                return fail(e);
            }
            // r.b set means that the caller does not want to block.
            if (r.b)
                return fail(EAGAIN);
            // A blocking receive waits without a deadline. The parameters are kept for resume(),
            // which builds the answer when a datagram is there; returning false holds the answer
            // back until then.
            pr.st = pstate::waiting;
            pr.recvsid = r.sid;
            pr.recvlen = r.a;
            pr.recvflags = r.flags;
            pr.deadline_mono = -1;
            setwait(p);
            current = -1;
            return false;
        }
        recvanswer(s->q.front(), r.a, r.flags, ans);
        if (!(r.flags & MSG_PEEK))
            s->q.pop_front();
        return true;
    }
    case sim::OP_PENDING: {
        socket_t *s = sockof(r.sid);
        if (!s)
            return fail(EBADF);
        ans.ret = s->q.empty() ? 0 : static_cast<i64>(s->q.front().data.size());
        return true;
    }
    case sim::OP_WAIT: {
        std::size_t count = static_cast<std::size_t>(std::clamp<i64>(r.b, 0, sim::MAXWAIT));
        // The number of entries is bounded three ways: by the request's own count, by MAXWAIT and
        // by the data that came with it.
        count = std::min(count, datalen / sizeof(sim::waitentry));
        pr.wait.resize(count);
        if (count > 0)
            std::memcpy(pr.wait.data(), r.data, count * sizeof(sim::waitentry));
        // Marks sockets that are closed or belong to another process; readiness() reports them as
        // POLLNVAL.
        for (sim::waitentry &e : pr.wait)
            if (!sockof(e.sid))
                e.sid = -1;
        int ready_n = readiness(pr.wait);
        // r.a is the timeout in nanoseconds: 0 looks and returns at once, a negative one waits
        // without end.
        if (ready_n > 0 || r.a == 0) {
            if (ready_n == 0) {
                // Time stands still while the process runs: a loop that polls
                // without ever waiting would never end.
                if (pr.spinat != now) {
                    pr.spinat = now;
                    pr.spins = 0;
                }
                if (++pr.spins > 1000000) {
                    failure = "host " + h.name + ": " + pr.prog +
                              " polls a million times without letting time pass";
                    ended = true;
                }
            }
            waitanswer(pr.wait, ready_n, ans);
            return true;
        }
        pr.st = pstate::waiting;
        pr.recvsid = -1;
        // The deadline is kept on the host's monotonic clock, so that retime() can convert it
        // again when the clock's rate changes.
        pr.deadline_mono = r.a < 0 ? -1 : h.clk.mono(now) + r.a;
        setwait(p);
        current = -1;
        return false;
    }
    case sim::OP_ADJTIME: {
        i64 old;
        // r.b says whether a new correction is given; without it the call only asks how much of
        // the last one is left. Either way the answer is the part of the earlier correction still
        // to be made, in microseconds. A correction changes the rate at which the clock runs,
        // hence retime().
        if (r.b) {
            old = h.clk.adjust(now, r.a * US);
            retime(pr.host);
        } else {
            old = h.clk.pending(now);
        }
        ans.a = old / US;
        return true;
    }
    case sim::OP_ADJTIMEX: {
        sim::timexfields f{};
        // Fields that the request did not bring stay zero.
        std::memcpy(&f, r.data, std::min(sizeof f, datalen));
        if (!timexmodes_ok(f.modes))
            return fail(EINVAL);
        // These two modes do what adjtime() does and are compared as whole values, since they
        // share bits with other modes.
        if (f.modes == ADJ_OFFSET_SINGLESHOT || f.modes == ADJ_OFFSET_SS_READ) {
            i64 old = f.modes == ADJ_OFFSET_SS_READ ? h.clk.pending(now)
                                                    : h.clk.adjust(now, f.offset * US);
            retime(pr.host);
            f.offset = old / US;
        } else {
            if (f.modes & ADJ_SETOFFSET) {
                // The amount comes in `offset`, in nanoseconds with ADJ_NANO and in microseconds
                // otherwise, and is added to the clock's present value. No retime() follows a
                // step, here or in OP_SETTIME: the deadlines are kept on the monotonic clock.
                i64 ns = (f.modes & ADJ_NANO) ? f.offset : f.offset * US;
                h.clk.step(now, h.clk.read(now) + ns);
            }
            if (f.modes & ADJ_FREQUENCY) {
                h.clk.setfreq(now, f.freq);
                retime(pr.host);
            }
            f.offset = 0;
        }
        f.freq = h.clk.freq;
        f.status = 0;
        ans.len = sizeof f;
        std::memcpy(ans.data, &f, sizeof f);
        ans.ret = TIME_OK;
        return true;
    }
    case sim::OP_SETTIME:
        h.clk.step(now, r.a);
        return true;
    case sim::OP_SYSLOG: {
        // The data is the program's identification, a zero byte and the message; without a zero
        // byte it is all identification and the message is empty.
        std::string ident(r.data, strnlen(r.data, datalen));
        std::string text = ident.size() < datalen
                               ? std::string(r.data + ident.size() + 1, datalen - ident.size() - 1)
                               : std::string();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
            text.pop_back();
        // Stamped with the host's own clock, errors included, as its syslog daemon would. Rounding
        // down keeps the second right for a clock set before 1970 too.
        time_t secs = static_cast<time_t>(sim::floordiv(h.clk.read(now), NS_PER_S));
        tm t{};
        gmtime_r(&secs, &t);
        char stamp[32];
        if (std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &t) == 0)
            stamp[0] = '\0';
        // A negative number stands for no process id.
        std::string pid = r.b >= 0 ? "[" + std::to_string(r.b) + "]" : "";
        std::fprintf(h.syslog, "<%d>%s %s%s: %s\n", static_cast<int>(r.a), stamp, ident.c_str(),
                     pid.c_str(), text.c_str());
        // Also in the run's events, in true time, so that they can be laid
        // beside the samples.
        record(h.name, "syslog", "<" + std::to_string(r.a) + "> " + text);
        return true;
    }
    case sim::OP_WTMP: {
        // The data holds three strings with zero bytes between them. resize() supplies missing
        // ones as empty and drops any beyond the third, so the three accesses below are in range.
        std::vector<std::string> f = split(std::string(r.data, datalen), '\0');
        f.resize(3);
        i64 c = h.clk.read(now);
        std::fprintf(h.wtmp, "%s\t%d\t%d\t%s\t%s\t%s\n", fmtns(c).c_str(), static_cast<int>(r.a),
                     static_cast<int>(r.b), f[0].c_str(), f[1].c_str(), f[2].c_str());
        return true;
    }
    case sim::OP_UNCOVERED:
        record(h.name, "uncovered", pr.prog + ": " + std::string(r.data, datalen));
        return true;
    default:
        return fail(ENOSYS);
    }
}

// ---------------------------------------------------------------------------
// Sockets and the network

int simulator::newsocket(int h, int p, bool raw)
{
    // The new socket's number is its place in the list. Adding to the list may move it in memory,
    // so references to sockets do not hold across this call.
    socket_t s;
    s.host = h;
    s.proc = p;
    s.raw = raw;
    s.open = true;
    socks.push_back(std::move(s));
    int sid = static_cast<int>(socks.size()) - 1;
    hosts[static_cast<std::size_t>(h)].sids.push_back(sid);
    return sid;
}

void simulator::closesocket(int sid)
{
    socket_t &s = socks[static_cast<std::size_t>(sid)];
    // The entry stays, marked closed, because events and waits may still name its number. Taking
    // it off the host's list is what stops deliveries to it.
    s.open = false;
    s.q.clear();
    std::erase(hosts[static_cast<std::size_t>(s.host)].sids, sid);
}

bool simulator::autobind(socket_t &s)
{
    host &h = hosts[static_cast<std::size_t>(s.host)];
    // 28232 is the number of ports from 32768 to 60999, so each one is tried once before giving
    // up. The search goes on from where the last one ended, which keeps a port just freed from
    // being given out again at once.
    for (int tries = 0; tries < 28232; tries++) {
        uint16_t port = h.nextport;
        h.nextport = static_cast<uint16_t>(h.nextport >= 60999 ? 32768 : h.nextport + 1);
        bool used = false;
        for (int os : h.sids)
            used = used || (!socks[static_cast<std::size_t>(os)].raw &&
                            socks[static_cast<std::size_t>(os)].bound &&
                            socks[static_cast<std::size_t>(os)].port == port);
        if (!used) {
            s.port = port;
            s.bound = true;
            return true;
        }
    }
    return false;
}

// The interface a datagram to dst leaves by; local for one of this host's own
// addresses.
const iface *simulator::route(int h, in_addr_t dst, bool &bcast, bool &local) const
{
    // The first match wins, and the order of the tests matters: the host's own addresses also lie
    // in its networks, so they have to be tested before those. There is no default route; an
    // address that fits no interface gives nullptr, which the callers report as ENETUNREACH.
    const host &ho = hosts[static_cast<std::size_t>(h)];
    bcast = local = false;
    // Its network index of -1 must not be used with `nets`; packets over it are marked local and
    // stay out of params().
    static const iface loop{-1, "lo", htonl(INADDR_LOOPBACK), htonl(0xff000000), 0, 0, IFF_UP};
    if ((ntohl(dst) >> 24) == 127) {
        local = true;
        return &loop;
    }
    for (const iface &f : ho.ifs)
        if (f.addr == dst) {
            local = true;
            return &f;
        }
    for (const iface &f : ho.ifs) {
        // A point-to-point interface reaches its peer and nothing else.
        if (f.flags & IFF_POINTOPOINT) {
            if (dst == f.peer)
                return &f;
            continue;
        }
        if (dst == f.bcast) {
            bcast = true;
            return &f;
        }
        if ((dst & f.mask) == (f.addr & f.mask))
            return &f;
    }
    return nullptr;
}

link_params simulator::params(int net, int src, int dst) const
{
    // Starts from the network's own values and lets each matching rule replace the fields it sets,
    // so the last match decides field by field. A rule that sets a delay after a partition thus
    // leaves the partition's loss of 100% in force.
    link_params lp = nets[static_cast<std::size_t>(net)].link;
    for (const rule &r : rules) {
        if (r.net >= 0 && r.net != net)
            continue;
        if (!r.src.empty() && !r.src[static_cast<std::size_t>(src)])
            continue;
        if (!r.dst.empty() && !r.dst[static_cast<std::size_t>(dst)])
            continue;
        lp.delay = r.delay.value_or(lp.delay);
        lp.jitter = r.jitter.value_or(lp.jitter);
        lp.loss = r.loss.value_or(lp.loss);
        lp.dup = r.dup.value_or(lp.dup);
    }
    return lp;
}

// Puts a copy of the packet on its way to dsthost: loss, duplication and the
// delay are drawn here, in send order.
void simulator::transmit(packet &&pk, int dsthost, bool lossless)
{
    pk.dsthost = dsthost;
    int copies = 1;
    i64 delay = loopdelay;
    i64 delay2 = loopdelay;
    if (!lossless) {
        link_params lp = params(pk.net, pk.srchost, dsthost);
        // A lost packet takes no further draws. The order of loss, delay, duplication and second
        // delay is part of what a seed reproduces.
        if (rand.chance(lp.loss)) {
            lost++;
            return;
        }
        // With a delay of 500us and a jitter of 200us the trip takes from 500 up to just under
        // 700us. Each packet draws its own, so a later one can overtake an earlier one.
        delay = lp.delay + rand.below(lp.jitter);
        if (rand.chance(lp.dup)) {
            copies = 2;
            delay2 = lp.delay + rand.below(lp.jitter);
        }
    }
    for (int c = 0; c < copies; c++) {
        int slot;
        if (!freepackets.empty()) {
            slot = freepackets.back();
            freepackets.pop_back();
            // The last copy takes the packet itself.
            // NOLINTNEXTLINE(bugprone-use-after-move)
            packets[static_cast<std::size_t>(slot)] = c + 1 < copies ? pk : std::move(pk);
        } else {
            packets.push_back(c + 1 < copies ? pk
                                             : std::move(pk));  // NOLINT(bugprone-use-after-move)
            slot = static_cast<int>(packets.size()) - 1;
        }
        schedule(now + (c == 0 ? delay : delay2), EV_DELIVER, slot);
    }
}

i64 simulator::sendudp(int sid, const sockaddr_in &to, const uint8_t *data, std::size_t len,
                       int &err)
{
    socket_t &s = socks[static_cast<std::size_t>(sid)];
    bool bcast, local;
    const iface *f = route(s.host, to.sin_addr.s_addr, bcast, local);
    if (!f) {
        err = ENETUNREACH;
        return -1;
    }
    // As on Linux, a broadcast needs SO_BROADCAST on the socket.
    if (bcast && !s.broadcast) {
        err = EACCES;
        return -1;
    }
    if (!s.bound && !autobind(s)) {
        err = EAGAIN;
        return -1;
    }
    // Counted once for a call, also for a broadcast, while `delivered` counts each socket reached;
    // the second number can therefore be the larger one.
    sent++;
    packet pk;
    pk.srchost = s.host;
    pk.srcsid = sid;
    pk.net = f->net;
    pk.bcast = bcast;
    pk.local = local;
    pk.from.sin_family = AF_INET;
    pk.from.sin_addr.s_addr =
        local ? (f->net < 0 ? to.sin_addr.s_addr : f->addr)
              : (s.baddr != INADDR_ANY && s.baddr != f->bcast ? s.baddr : f->addr);
    pk.from.sin_port = htons(s.port);
    pk.to = to;
    pk.data.assign(data, data + len);
    if (local) {
        transmit(std::move(pk), s.host, true);
        return static_cast<i64>(len);
    }
    const network &n = nets[static_cast<std::size_t>(f->net)];
    if (bcast) {
        // Every host on the network, this one included: Linux loops a
        // broadcast back to the sender's own sockets.
        for (const auto &[hh, ii] : n.members) {
            packet copy = pk;
            transmit(std::move(copy), hh, hh == s.host);
        }
        return static_cast<i64>(len);
    }
    if (auto it = n.byaddr.find(to.sin_addr.s_addr); it != n.byaddr.end()) {
        transmit(std::move(pk), it->second, false);
        return static_cast<i64>(len);
    }
    lost++;  // nobody has that address: the datagram goes nowhere
    return static_cast<i64>(len);
}

uint16_t inetsum(const uint8_t *p, std::size_t n)
{
    // The Internet checksum: the complement of the one's complement sum over 16-bit words. The
    // words are read and the result is stored in memory order, so no byte swapping is needed. Over
    // a message that already holds its right checksum the result is 0, which is how arriveicmp()
    // tests one.
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    if (n & 1)
        sum += p[n - 1];
    // Folds the carries back in. The first addition can itself carry once more, hence the second.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

i64 simulator::sendicmp(int sid, const sockaddr_in &to, const uint8_t *data, std::size_t len,
                        int &err)
{
    socket_t &s = socks[static_cast<std::size_t>(sid)];
    host &h = hosts[static_cast<std::size_t>(s.host)];
    bool bcast, local;
    const iface *f = route(s.host, to.sin_addr.s_addr, bcast, local);
    if (!f) {
        err = ENETUNREACH;
        return -1;
    }
    // Refused whatever the socket's options are.
    if (bcast) {
        err = EACCES;
        return -1;
    }
    // Type 13 is an ICMP timestamp request. On the host picked by `sample rounds`, the first one
    // after more than 30 s without any is taken as the start of a round, and a sample is made
    // before the round can change a clock. The gap counts from the last request, not from the
    // start of the round, so a long round is not counted twice.
    if (static_cast<int>(&h - hosts.data()) == roundhost && len >= 1 && data[0] == 13) {
        if (h.lasticmp < 0 || now - h.lasticmp > 30 * NS_PER_S) {
            record(h.name, "round", "");
            sample("round");
        }
        h.lasticmp = now;
    }
    sent++;
    packet pk;
    pk.icmp = true;
    pk.srchost = s.host;
    pk.srcsid = sid;
    pk.net = f->net;
    pk.local = local;
    pk.from.sin_family = AF_INET;
    pk.from.sin_addr.s_addr = local ? to.sin_addr.s_addr : f->addr;
    pk.to = to;
    pk.data.assign(data, data + len);
    if (local) {
        transmit(std::move(pk), s.host, true);
        return static_cast<i64>(len);
    }
    const network &n = nets[static_cast<std::size_t>(f->net)];
    if (auto it = n.byaddr.find(to.sin_addr.s_addr); it != n.byaddr.end()) {
        transmit(std::move(pk), it->second, false);
        return static_cast<i64>(len);
    }
    lost++;
    return static_cast<i64>(len);
}

void simulator::enqueue(int sid, const packet &pk)
{
    socket_t &s = socks[static_cast<std::size_t>(sid)];
    // A full buffer drops the newcomer and keeps what is queued, as a kernel does. The sender is
    // not told.
    if (s.qbytes() + DGRAM_COST > s.rcvbuf) {
        overflowed++;
        return;
    }
    dgram d;
    d.from = pk.from;
    if (s.timestampns) {
        d.stamped = true;
        // Taken at the arrival. The process may read the datagram later, and its clock would then
        // show the waiting time as well.
        d.stamp = hosts[static_cast<std::size_t>(s.host)].clk.read(now);
    }
    if (s.raw) {
        // A raw socket reads the IPv4 header too.
        uint8_t ip[20]{};
        // Version 4 with a header of five 32-bit words. Fields not set here stay zero, and the
        // checksum has to be worked out while its own field is still zero.
        ip[0] = 0x45;
        uint16_t total = htons(static_cast<uint16_t>(20 + pk.data.size()));
        std::memcpy(ip + 2, &total, 2);
        ip[8] = 64;
        ip[9] = IPPROTO_ICMP;
        std::memcpy(ip + 12, &pk.from.sin_addr.s_addr, 4);
        std::memcpy(ip + 16, &pk.to.sin_addr.s_addr, 4);
        uint16_t sum = inetsum(ip, 20);
        std::memcpy(ip + 10, &sum, 2);
        d.data.assign(ip, ip + 20);
        d.data.insert(d.data.end(), pk.data.begin(), pk.data.end());
        d.from.sin_port = 0;
    } else {
        d.data = pk.data;
    }
    s.q.push_back(std::move(d));
    delivered++;
    if (s.proc >= 0) {
        process &pr = procs[static_cast<std::size_t>(s.proc)];
        if (pr.st == pstate::waiting) {
            bool wanted = pr.recvsid == sid;
            // The process is woken when it receives on this socket or waits on a set with this
            // socket in it. Whether it asked for input is not looked at here; resume() finds out.
            for (const sim::waitentry &e : pr.wait)
                wanted = wanted || (pr.recvsid < 0 && e.sid == sid);
            if (wanted)
                makeready(s.proc);
        }
    }
}

void simulator::deliverudp(packet &pk)
{
    const uint16_t port = ntohs(pk.to.sin_port);
    const in_addr_t dst = pk.to.sin_addr.s_addr;
    bool any = false;
    // Goes over the host's sockets from the oldest on. A broadcast reaches all that match, a
    // unicast datagram the first.
    for (int sid : hosts[static_cast<std::size_t>(pk.dsthost)].sids) {
        const socket_t &s = socks[static_cast<std::size_t>(sid)];
        if (s.raw || !s.bound || s.port != port)
            continue;
        // A socket bound to an address takes only datagrams sent to exactly that one; bound to the
        // broadcast address it gets the broadcasts and no unicast.
        if (s.baddr != INADDR_ANY && s.baddr != dst)
            continue;
        // A connected socket hears its peer alone, address and port.
        if (s.connected && (s.peer.sin_addr.s_addr != pk.from.sin_addr.s_addr ||
                            s.peer.sin_port != pk.from.sin_port))
            continue;
        enqueue(sid, pk);
        any = true;
        // Note the host's last correction: a host counts as synchronised
        // with its master only while corrections keep coming.
        if (port == 525 && !pk.data.empty() &&
            (pk.data[0] == TSP_ADJTIME || pk.data[0] == TSP_SETTIME)) {
            host &dst = hosts[static_cast<std::size_t>(pk.dsthost)];
            dst.corrected = now;
            dst.corrector = pk.srchost;
        }
        if (!pk.bcast)
            break;  // a unicast datagram goes to one socket
    }
    // No unreachable report is made for a broadcast.
    if (any || pk.bcast)
        return;
    // Nobody listens: the port-unreachable report reaches the sender, where a
    // connected socket or one asking with IP_RECVERR sees it.
    if (pk.srcsid >= 0) {
        socket_t &s = socks[static_cast<std::size_t>(pk.srcsid)];
        if (s.open && (s.recverr || s.connected)) {
            // The report takes the plain delay of the way back, without jitter or loss and so
            // without a random draw.
            i64 back = pk.local ? loopdelay : params(pk.net, pk.dsthost, pk.srchost).delay;
            // An event carries one number, so the socket goes into this list and the event names
            // the place in it.
            errsock.push_back(pk.srcsid);
            schedule(now + back, EV_ERROR, static_cast<int>(errsock.size()) - 1);
        }
    }
}

void simulator::arriveicmp(packet &pk)
{
    host &h = hosts[static_cast<std::size_t>(pk.dsthost)];
    const std::vector<uint8_t> &m = pk.data;
    // Types 14 and 0 are the answers to timestamp and echo requests. Every raw socket on the host
    // gets a copy, as with a real kernel; sorting out whose it is falls to the programs.
    bool reply = m.size() >= 8 && (m[0] == 14 || m[0] == 0);
    if (reply) {
        for (int sid : h.sids)
            if (socks[static_cast<std::size_t>(sid)].raw)
                enqueue(sid, pk);
        return;
    }
    // The host's kernel answers timestamp and echo requests with a good
    // checksum, with its clock at the arrival.
    if (m.size() < 8 || inetsum(m.data(), m.size()) != 0)
        return;
    std::vector<uint8_t> out;
    if (m[0] == 13 && m.size() >= 20) {
        i64 c = h.clk.read(now);
        auto ms = static_cast<i64>(sim::floordiv(c, MS));
        // The protocol counts milliseconds since midnight UTC: a clock at 08:00:00.250 gives
        // 28800250. The second modulo keeps the value from going negative for a clock before 1970.
        uint32_t stamp = htonl(static_cast<uint32_t>(((ms % 86400000) + 86400000) % 86400000));
        // Keeps the identifier, the sequence number and the sender's own stamp from the request.
        // The receive and transmit stamps are equal, since the answer takes no simulated time.
        out.assign(m.begin(), m.begin() + 20);
        out[0] = 14;
        std::memcpy(out.data() + 12, &stamp, 4);
        std::memcpy(out.data() + 16, &stamp, 4);
    } else if (m[0] == 8) {
        out = m;
        out[0] = 0;
    } else {
        return;
    }
    // The checksum field has to be zero while the sum is made.
    out[2] = out[3] = 0;
    uint16_t sum = inetsum(out.data(), out.size());
    std::memcpy(out.data() + 2, &sum, 2);
    packet back;
    back.icmp = true;
    // `srcsid` stays -1: no socket sent this. The answer makes its own draws for the way back,
    // under the rules for that direction, so the two ways can differ in delay and loss.
    back.srchost = pk.dsthost;
    back.net = pk.net;
    back.local = pk.local;
    back.from.sin_family = AF_INET;
    back.from.sin_addr.s_addr = pk.to.sin_addr.s_addr;
    back.to = pk.from;
    back.data = std::move(out);
    transmit(std::move(back), pk.srchost, pk.local);
}

void simulator::deliver(int slot)
{
    // The packet is taken out and its slot freed before it is delivered: an ICMP request is
    // answered through transmit(), which may use the slot again or move the list while `pk` is
    // still being read.
    packet pk = std::move(packets[static_cast<std::size_t>(slot)]);
    packets[static_cast<std::size_t>(slot)] = packet{};
    freepackets.push_back(slot);
    if (pk.icmp)
        arriveicmp(pk);
    else
        deliverudp(pk);
}

// ---------------------------------------------------------------------------
// Sampling

// The daemon's view of its networks, read from its memory: (network, status)
// and its slave network; its role, or -1 without a running daemon.
int simulator::roles(int h, std::vector<std::pair<int, int>> &st, int &up)
{
    // Walks the daemon's linked list of networks from outside. The daemon is stopped in a call or
    // a wait whenever a sample is made, so the list does not change during the walk. The result is
    // all the status bits of its networks together without IGNORE, or -1.
    st.clear();
    up = -1;
    const host &ho = hosts[static_cast<std::size_t>(h)];
    if (ho.daemon < 0)
        return -1;
    const process &pr = procs[static_cast<std::size_t>(ho.daemon)];
    if (pr.st == pstate::exited || pr.st == pstate::starting || pr.nettable == 0)
        return -1;
    auto peek = [&](uint64_t addr, void *buf, std::size_t n) {
        // An address in the daemon's memory, from its symbol table.
        iovec local{buf, n},
            remote{reinterpret_cast<void *>(addr), n};  // NOLINT(performance-no-int-to-ptr)
        // Succeeds only when all n bytes could be read. Being refused the access altogether is
        // reported once and not for each sample.
        if (process_vm_readv(pr.pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n))
            return true;
        if ((errno == EPERM || errno == ENOSYS) && !peekwarned) {
            peekwarned = true;
            std::fprintf(stderr,
                         "kairon-sim: cannot read the daemons' memory (%s): roles are "
                         "not sampled\n",
                         std::strerror(errno));
        }
        return false;
    };
    // Both symbols are pointers in the daemon: the first read fetches their values, the head of
    // the list and the address of the slave network's entry.
    uint64_t entry = 0, upaddr = 0;
    if (!peek(pr.nettable, &entry, sizeof entry) || !peek(pr.upnet, &upaddr, sizeof upaddr))
        return -1;
    int mask = 0;
    // The bound of 64 entries ends the walk even if the list were circular or damaged.
    for (int i = 0; entry != 0 && i < 64; i++) {
        // The layout comes from kairon.h, so server and daemon have to be built from the same
        // header.
        net_entry e{};
        if (!peek(entry, &e, sizeof e))
            break;
        int id = -1;
        // Finds the scenario's network for the daemon's entry, which knows it by the network
        // number, or on a point-to-point link by the peer's address. Without a match it is listed
        // with -1.
        for (const iface &f : ho.ifs) {
            in_addr_t num = (f.flags & IFF_POINTOPOINT) ? f.peer : (f.addr & f.mask);
            if (num == e.net)
                id = f.net;
        }
        st.emplace_back(id, e.status);
        if (entry == upaddr)
            up = id;
        mask |= e.status;
        entry = reinterpret_cast<uint64_t>(e.next);
    }
    return mask & ~IGNORE;
}

void simulator::sample(const char *why)
{
    const std::size_t nh = hosts.size();
    std::vector<std::vector<std::pair<int, int>>> st(nh);
    std::vector<int> up(nh), role(nh);
    // All roles are read before the first line is written, because a slave's line needs to know
    // who is master on its network.
    for (std::size_t h = 0; h < nh; h++)
        role[h] = roles(static_cast<int>(h), st[h], up[h]);
    // The masters of each network.
    std::vector<std::vector<int>> masters(nets.size());
    for (std::size_t h = 0; h < nh; h++)
        for (auto [n, s] : st[h])
            if (n >= 0 && s == MASTER)
                masters[static_cast<std::size_t>(n)].push_back(static_cast<int>(h));
    const i64 t = truenow();
    for (std::size_t h = 0; h < nh; h++) {
        const host &ho = hosts[h];
        i64 clock = ho.clk.read(now);
        std::string master, moff;
        if (up[h] >= 0) {
            // A master is named only for a host that is slave on its slave network, and only when
            // that network has exactly one master; with none or several both columns stay empty.
            // The offset is the host's clock minus the master's, in milliseconds.
            for (auto [n, s] : st[h])
                if (n == up[h] && s == SLAVE && masters[static_cast<std::size_t>(n)].size() == 1) {
                    int m = masters[static_cast<std::size_t>(n)][0];
                    master = hosts[static_cast<std::size_t>(m)].name;
                    char b[48];
                    std::snprintf(b, sizeof b, "%.3f",
                                  static_cast<double>(
                                      clock - hosts[static_cast<std::size_t>(m)].clk.read(now)) /
                                      1e6);
                    moff = b;
                }
        }
        // Compares the whole set of bits: MASTER and SLAVE together, on different networks, make a
        // submaster, and any other mixture is "none".
        const char *r = role[h] < 0                   ? "down"
                        : role[h] == MASTER           ? "master"
                        : role[h] == (MASTER | SLAVE) ? "submaster"
                        : role[h] == SLAVE            ? "slave"
                                                      : "none";
        // Seconds since the master last corrected this host.
        std::string since;
        // Left empty when the last correction came from a host other than the present master.
        if (!master.empty() && ho.corrected >= 0 &&
            hosts[static_cast<std::size_t>(ho.corrector)].name == master)
            since = fmtns(now - ho.corrected);
        std::fprintf(samples, "%s,%s,%.3f,%s,%s,%s,%s,%.3f,%s\n", fmtns(now).c_str(),
                     ho.name.c_str(), static_cast<double>(clock - t) / 1e6, master.c_str(),
                     moff.c_str(), r, why, static_cast<double>(ho.clk.pending(now)) / 1e6,
                     since.c_str());
    }
    for (std::size_t n = 0; n < nets.size(); n++) {
        std::string names;
        for (int h : masters[n])
            names += (names.empty() ? "" : " ") + hosts[static_cast<std::size_t>(h)].name;
        // The first sample writes a line for each network, also with no master; after that only
        // changes are written, and an empty list of names marks the loss of the last master.
        auto it = lastmasters.find(static_cast<int>(n));
        if (it != lastmasters.end() && it->second == names)
            continue;
        lastmasters[static_cast<int>(n)] = names;
        std::fprintf(rolesf, "%s,%s,%s\n", fmtns(now).c_str(), nets[n].name.c_str(), names.c_str());
    }
}

// ---------------------------------------------------------------------------
// Scenario actions

void simulator::perform(const action &a)
{
    const std::vector<std::string> &w = a.words;
    const std::string &verb = w[0];
    auto need = [&](std::size_t n) {
        if (w.size() < n)
            fatal(opt.scenario + ":" + std::to_string(a.line) + ": '" + verb +
                  "' needs more words");
    };
    try {
        if (verb == "start" || verb == "restart") {
            need(2);
            // A daemon still running on the host is killed first, so a host has at most one. The
            // new one gets the turn right away and runs until its first wait.
            for (int h : hostlist(w[1])) {
                host &ho = hosts[static_cast<std::size_t>(h)];
                if (verb == "start")
                    ho.args.assign(w.begin() + 2, w.end());
                if (ho.daemon >= 0)
                    killproc(ho.daemon);
                std::vector<std::string> argv = {opt.kairon, "-d"};
                argv.insert(argv.end(), ho.args.begin(), ho.args.end());
                int p = spawn(h, argv, true);
                current = p;
                serve(p);
                while (current >= 0)
                    serve(current);
            }
        } else if (verb == "run") {
            need(3);
            int h = hostid(w[1]);
            std::vector<std::string> argv(w.begin() + 2, w.end());
            // The bare names stand for the binaries this run was set up with; any other program
            // has to be given by a path that execve() can use.
            if (argv[0] == "kaironctl")
                argv[0] = opt.kaironctl;
            else if (argv[0] == "kairon")
                argv[0] = opt.kairon;
            int p = spawn(h, argv, false);
            current = p;
            serve(p);
        } else if (verb == "kill") {
            need(2);
            for (int h : hostlist(w[1])) {
                host &ho = hosts[static_cast<std::size_t>(h)];
                if (ho.daemon >= 0)
                    killproc(ho.daemon);
            }
        } else if (verb == "step" || verb == "offset") {
            need(3);
            i64 d = span(w[2]);
            for (int h : hostlist(w[1])) {
                host &ho = hosts[static_cast<std::size_t>(h)];
                // A step counts from where the clock stands, an offset from the true time. For a
                // clock 2 s ahead, "step 1s" makes it 3 s ahead and "offset 1s" makes it 1 s
                // ahead.
                i64 to = verb == "step" ? ho.clk.read(now) + d : truenow() + d;
                ho.clk.step(now, to);
                record(ho.name, verb, w[2]);
            }
        } else if (verb == "drift") {
            need(3);
            i64 d = ppmunits(w[2]);
            if (d > sim::MAX_FREQ || d < -sim::MAX_FREQ)
                throw parseerror{"drift within +-500 ppm"};
            for (int h : hostlist(w[1])) {
                hosts[static_cast<std::size_t>(h)].clk.setdrift(now, d);
                // The host's processes wait by its clock, whose rate has just changed.
                retime(h);
                record(hosts[static_cast<std::size_t>(h)].name, "drift", w[2]);
            }
        } else if (verb == "partition") {
            // partition NAME A,B / C,D
            need(5);
            auto slash = std::find(w.begin() + 2, w.end(), "/");
            if (slash == w.end() || slash + 1 == w.end())
                throw parseerror{"partition NAME HOSTS / HOSTS"};
            // Joins the words of each side with commas, so "A B" and "A,B" mean the same.
            std::string left, right;
            for (auto it = w.begin() + 2; it != slash; ++it)
                left += (left.empty() ? "" : ",") + *it;
            for (auto it = slash + 1; it != w.end(); ++it)
                right += (right.empty() ? "" : ",") + *it;
            // One rule for each direction, each losing everything. Both have the partition's name,
            // so heal with that name removes the pair.
            for (auto [src, dst] : {std::pair{left, right}, {right, left}}) {
                rule r;
                r.name = w[1];
                // The empty first word fills the place before index 1, where parserule() is told
                // to begin.
                parserule(r, {"", "from", src, "to", dst, "loss", "100%"}, 1);
                rules.push_back(r);
            }
            record("*", "partition", w[1] + ": " + left + " / " + right);
        } else if (verb == "rule") {
            need(2);
            rule r;
            r.name = w[1];
            parserule(r, w, 2);
            rules.push_back(r);
            record("*", "rule", joined(w));
        } else if (verb == "heal" || verb == "clear") {
            std::string name = w.size() > 1 ? w[1] : "*";
            // Rules without a name come from the scenario's `link` lines and stay. Without an
            // argument, or with "*", all named ones go.
            std::erase_if(rules, [&](const rule &r) {
                return !r.name.empty() && (name == "*" || r.name == name);
            });
            record("*", verb, name);
        } else if (verb == "sample") {
            sample("action");
        } else if (verb == "stop") {
            // Ends the run at this point, before the end event, so there is no sample marked
            // "end".
            ended = true;
        } else {
            throw parseerror{"unknown action '" + verb + "'"};
        }
    } catch (const parseerror &e) {
        fatal(opt.scenario + ":" + std::to_string(a.line) + ": " + e.what);
    }
}

// ---------------------------------------------------------------------------
// The run

int simulator::run()
{
    realstart = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < actions.size(); i++) {
        const action &a = actions[i];
        i64 t = a.t;
        // Drawn here, after the seeded setup of the hosts and in the order of the sorted actions.
        // With the default of one second, a start at 10s happens somewhere in [10 s, 11 s).
        if (a.words[0] == "start" || a.words[0] == "restart")
            t += rand.below(startjitter);
        schedule(t, EV_ACTION, static_cast<int>(i));
    }
    // Queued after the actions, so an action without jitter at time 0 is carried out before the
    // first sample.
    if (sampleevery > 0)
        schedule(0, EV_SAMPLE, 0);
    schedule(duration, EV_END, 0);

    uint64_t steps = 0;
    while (!ended) {
        // The order of these three steps is the heart of the run: first the process that has the
        // turn, then those whose waits may be over, and only when all are waiting does time move
        // on to the next event.
        if (current >= 0) {
            serve(current);
            continue;
        }
        if (!ready.empty()) {
            int p = ready.front();
            ready.pop_front();
            resume(p);
            continue;
        }
        if (events.empty())
            break;
        event ev = events.top();
        events.pop();
        // An event can lie slightly in the past, when a deadline had passed before it was
        // scheduled; time stands still then and does not go back.
        now = std::max(now, ev.t);
        // The real clock is looked at once in 1024 events, which keeps the check cheap.
        if (opt.reallimit > 0 && (++steps & 1023) == 0 &&
            std::chrono::steady_clock::now() - realstart > std::chrono::seconds(opt.reallimit)) {
            failure = "the run took more than " + std::to_string(opt.reallimit) +
                      " s of real time (simulated " + fmtns(now) + " s of " + fmtns(duration) + ")";
            break;
        }
        switch (ev.kind) {
        case EV_DELIVER:
            deliver(ev.a);
            break;
        case EV_WAKE: {
            process &pr = procs[static_cast<std::size_t>(ev.a)];
            // A wake event from an earlier wait, or from before the clock's rate changed, has an
            // older number and is ignored.
            if (pr.st == pstate::waiting && pr.gen == ev.gen)
                makeready(ev.a);
            break;
        }
        case EV_ERROR: {
            socket_t &s = socks[static_cast<std::size_t>(errsock[static_cast<std::size_t>(ev.a)])];
            // The socket may have been closed while the report was under way.
            if (s.open) {
                s.error = ECONNREFUSED;
                if (s.proc >= 0 && procs[static_cast<std::size_t>(s.proc)].st == pstate::waiting)
                    makeready(s.proc);
            }
            break;
        }
        case EV_ACTION:
            perform(actions[static_cast<std::size_t>(ev.a)]);
            break;
        case EV_SAMPLE:
            sample("every");
            // No regular sample falls on the end itself, because the end event makes its own.
            if (now + sampleevery < duration)
                schedule(now + sampleevery, EV_SAMPLE, 0);
            break;
        case EV_END:
            // Made before the processes are killed below, since the roles are read from their
            // memory.
            sample("end");
            ended = true;
            break;
        }
    }
    const double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - realstart).count();
    // Processes that are still alive at the end are the normal case. They are killed without an
    // exit event, so such an event in the records means that a process ended during the run.
    for (std::size_t p = 0; p < procs.size(); p++)
        if (procs[p].st != pstate::exited) {
            procs[p].killed = true;
            kill(procs[p].pid, SIGKILL);
            int status = 0;
            waitpid(procs[p].pid, &status, 0);
            procs[p].st = pstate::exited;
        }
    // The last use of record(); the file it writes to is closed below.
    record("*", "end", failure.empty() ? "" : failure);
    writesummary(real);
    // A result file that could not be written whole makes the run no measurement.
    auto close = [&](FILE *f, const std::string &what) {
        if (std::fclose(f) != 0 && failure.empty())
            failure = "writing " + what + ": " + std::strerror(errno);
    };
    for (host &h : hosts) {
        close(h.syslog, h.name + "'s syslog");
        close(h.wtmp, h.name + "'s wtmp");
    }
    close(samples, "samples.csv");
    close(rolesf, "roles.csv");
    close(eventsf, "events.csv");
    if (!failure.empty()) {
        std::fprintf(stderr, "kairon-sim: %s\n", failure.c_str());
        return 2;
    }
    if (!opt.quiet)
        std::fprintf(stderr, "kairon-sim: %s simulated s in %.2f real s (%.0f x), %lld calls\n",
                     fmtns(now).c_str(), real,
                     static_cast<double>(now) / 1e9 / std::max(real, 1e-9),
                     static_cast<long long>(calls));
    return 0;
}

std::string jsonstr(const std::string &s)
{
    // Escapes quotes, backslashes and control characters; other bytes pass unchanged, UTF-8
    // included. The loop takes them as unsigned, or bytes from 0x80 up would compare as below 0x20
    // where char is signed.
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            o += '\\', o += static_cast<char>(c);
        else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else
            o += static_cast<char>(c);
    }
    return o + "\"";
}

void simulator::writesummary(double realsecs)
{
    std::FILE *f = std::fopen((opt.out + "/run.json").c_str(), "we");
    if (!f)
        fatal("cannot write run.json");
    std::fprintf(f,
                 "{\n  \"scenario\": %s,\n  \"seed\": %llu,\n  \"epoch\": %lld,\n"
                 "  \"duration_s\": %.6f,\n  \"simulated_s\": %.6f,\n  \"real_s\": %.3f,\n"
                 "  \"calls\": %lld,\n  \"datagrams\": {\"sent\": %lld, \"delivered\": %lld, "
                 "\"lost\": %lld, \"overflowed\": %lld},\n  \"failure\": %s,\n  \"hosts\": [",
                 jsonstr(opt.scenario).c_str(), static_cast<unsigned long long>(opt.seed),
                 static_cast<long long>(epoch / NS_PER_S), static_cast<double>(duration) / 1e9,
                 static_cast<double>(now) / 1e9, realsecs, static_cast<long long>(calls),
                 static_cast<long long>(sent), static_cast<long long>(delivered),
                 static_cast<long long>(lost), static_cast<long long>(overflowed),
                 failure.empty() ? "null" : jsonstr(failure).c_str());
    for (std::size_t h = 0; h < hosts.size(); h++) {
        const host &ho = hosts[h];
        std::string addrs;
        for (const iface &i : ho.ifs)
            addrs += (addrs.empty() ? "" : ", ") + jsonstr(dotted(i.addr));
        std::fprintf(f, "%s\n    {\"name\": %s, \"dir\": %s, \"addrs\": [%s], \"drift_ppm\": %.6f}",
                     h ? "," : "", jsonstr(ho.name).c_str(), jsonstr("hosts/" + ho.name).c_str(),
                     addrs.c_str(), static_cast<double>(ho.clk.drift) / sim::PPM_UNITS);
    }
    std::fprintf(f, "\n  ],\n  \"processes\": [");
    for (std::size_t p = 0; p < procs.size(); p++) {
        const process &pr = procs[p];
        // The output file's path is given relative to the results directory, by cutting off that
        // directory and the slash, so that the directory can be moved.
        std::fprintf(f, "%s\n    {\"host\": %s, \"argv\": %s, \"calls\": %lld, \"out\": %s}",
                     p ? "," : "", jsonstr(hosts[static_cast<std::size_t>(pr.host)].name).c_str(),
                     jsonstr(joined(pr.argv)).c_str(), static_cast<long long>(pr.calls),
                     jsonstr(pr.out.substr(opt.out.size() + 1)).c_str());
    }
    std::fprintf(f, "\n  ]\n}\n");
    if (std::fclose(f) != 0)
        fatal(std::string("writing run.json: ") + std::strerror(errno));
}

// ---------------------------------------------------------------------------

std::string selfdir()
{
    // The directory of this program, from which runmain() finds the library and the daemons.
    // readlink() adds no closing zero, so the string is made with the returned length.
    char b[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0)
        fatal("cannot read /proc/self/exe");
    std::string p(b, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

std::string absolute(const std::string &p, const std::string &cwd)
{
    // Needed because each process changes to "/" before its exec, where a relative path would no
    // longer lead to the program or the library.
    return p.empty() || p[0] == '/' ? p : cwd + "/" + p;
}

// Idle ticks per processor, from /proc/stat.
std::map<int, long long> idleticks()
{
    // The first four numbers on a processor's line are user, nice, system and idle, the fifth is
    // the time waiting for I/O; the last two are added up as idle.
    std::map<int, long long> idle;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        int cpu;
        long long v[5]{};
        // The kernel's own figures.
        // NOLINTNEXTLINE(cert-err34-c)
        if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1], &v[2],
                        &v[3], &v[4]) == 6)
            idle[cpu] = v[3] + v[4];
    }
    return idle;
}

// Every process of the run shares one processor: a call then hands the
// processor straight from the process to the server and back, instead of
// waking a sleeper on another processor, which costs several times more.
void pin(int want)
{
    // -2 leaves the processor open, a number from 0 up is used as given, and -1 picks the one with
    // the most idle time over a tenth of a second. Child processes inherit the choice, so this has
    // to run before the first of them starts.
    cpu_set_t allowed;
    if (want == -2 || sched_getaffinity(0, sizeof allowed, &allowed) < 0)
        return;
    int chosen = want;
    if (chosen < 0) {
        auto before = idleticks();
        usleep(100000);
        auto after = idleticks();
        long long best = -1;
        int n = CPU_COUNT(&allowed), k = 0;
        for (int c = 0; c < CPU_SETSIZE && k < n; c++) {
            if (!CPU_ISSET(c, &allowed))
                continue;
            k++;
            // Ties go to a processor picked by the pid, so that runs started
            // together spread out.
            long long idle = (after[c] - before[c]) * 64 + (c + getpid()) % n;
            if (idle > best) {
                best = idle;
                chosen = c;
            }
        }
    }
    if (chosen < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    if (sched_setaffinity(0, sizeof one, &one) < 0)
        fatal("cannot run on processor " + std::to_string(chosen) + ": " + std::strerror(errno));
}

[[noreturn]] void usage()
{
    std::fputs("usage: kairon-sim [--seed N] [--out DIR] [--kairon PATH] [--kaironctl PATH]\n"
               "                  [--preload PATH] [--stall SECONDS] [--real-limit SECONDS]\n"
               "                  [--cpu N|any] [--quiet] SCENARIO\n",
               stderr);
    std::exit(1);
}

int runmain(int argc, char **argv)
{
    options o;
    char cwdbuf[PATH_MAX];
    if (!getcwd(cwdbuf, sizeof cwdbuf))
        fatal("getcwd failed");
    const std::string cwd = cwdbuf;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves the loop past it; an option at the end without a value
        // leads to the usage text.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--seed") {
            try {
                o.seed = seedof(value());
            } catch (const parseerror &e) {
                fatal("--seed: " + e.what);
            }
            o.seedgiven = true;
        } else if (a == "--out")
            o.out = value();
        else if (a == "--kairon")
            o.kairon = value();
        else if (a == "--kaironctl")
            o.kaironctl = value();
        else if (a == "--preload")
            o.preload = value();
        else if (a == "--stall")
            o.stall = std::stoi(value());
        else if (a == "--real-limit")
            o.reallimit = std::stoi(value());
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--cpu") {
            std::string v = value();
            o.cpu = v == "any" ? -2 : std::stoi(v);
        } else if (a.starts_with("-") || !o.scenario.empty())
            usage();
        else
            o.scenario = a;
    }
    if (o.scenario.empty())
        usage();
    const std::string here = selfdir();
    // Two directories up from the program: from /b/tests/sim this is /b, where the daemon's own
    // build directory lies.
    const std::string build = here.substr(0, here.rfind('/', here.rfind('/') - 1));
    // An option wins over the environment variable, which wins over the place in the build tree.
    auto pick = [&](std::string &v, const char *env, const std::string &fallback) {
        if (v.empty() && getenv(env))
            v = getenv(env);
        if (v.empty())
            v = fallback;
        v = absolute(v, cwd);
    };
    pick(o.kairon, "KAIRON", build + "/kairon/kairon");
    pick(o.kaironctl, "KAIRONCTL", build + "/kairon/kaironctl/kaironctl");
    pick(o.preload, "KAIRONSIM_PRELOAD", here + "/libkaironsim.so");
    o.scenario = absolute(o.scenario, cwd);
    // The default directory is named after the scenario and lies in the current directory, not
    // beside the scenario: /x/lan.scn gives lan.out here.
    std::string base = o.scenario.substr(o.scenario.rfind('/') + 1);
    if (o.out.empty())
        o.out = base.substr(0, base.rfind('.')) + ".out";
    o.out = absolute(o.out, cwd);
    // kaironctl is not checked, as only scenarios with a `run` action may need it.
    for (const std::string *p : {&o.kairon, &o.preload})
        if (access(p->c_str(), R_OK) != 0)
            fatal("cannot find " + *p + " (set it with an option or build the tree)");

    // Room for a thousand hosts' socket pairs.
    rlimit rl{};
    // Each process holds one descriptor of the server for as long as it lives, so the soft limit
    // is raised to the hard one.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // The processes live in an empty network namespace of the run's own: a
    // call that slipped past the library meets no network at all.
    if (unshare(CLONE_NEWNET) < 0)
        fatal(std::string("a network namespace of its own (run as root): ") + std::strerror(errno));
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        fatal(std::string("ignoring SIGPIPE: ") + std::strerror(errno));
    pin(o.cpu);

    simulator s(o);
    s.load(o.scenario);
    s.prepare();
    return s.run();
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        // Exceptions that get here come from outside the scenario file, such as a number that
        // std::stoi cannot read in an option; they end with status 1 as well.
        return runmain(argc, argv);
    } catch (const parseerror &e) {
        fatal(e.what);
    } catch (const std::exception &e) {
        fatal(e.what());
    }
}
