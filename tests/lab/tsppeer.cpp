// tsppeer: a time-service protocol peer for tests and for people.
//
// It builds the 76-byte TSP message from its documented layout (type,
// version, big-endian sequence number, a big-endian seconds/microseconds pair
// or a hop count, a NUL-padded 64-byte name) and knows nothing of the
// daemon's code, so that it can check the daemon from the outside.
#include "icmpts.h"

#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed in two ways: usage() sends it to standard error and exits with 2, while an explicit help
// command sends it to standard output and exits with 0. The option letters described here are
// enforced by the strings the cmd_ functions pass to parse(), so both have to change together.
constexpr const char *HELP = R"(usage: tsppeer COMMAND [OPTIONS] ...

Sends and receives time-service (TSP) messages over UDP, port 525 unless a
destination says ADDR:PORT.  Received messages are printed one per line:
  recv from=ADDR:PORT len=N type=NAME(NUM) version=V seq=S sec=S usec=U hops=H name=TEXT
(sec and usec are the payload read as big-endian 32-bit integers, hops its
first byte, signed; in the name, blanks, backslashes and unprintable bytes
are written \xNN).  Types are names (ACK, MASTERUP...) or numbers 0-255.

  tsppeer send [OPTIONS] TYPE DEST
      -p PORT      local port (default: any free one)
      -s SEQ       sequence number (default: random)
      -n NAME      sender name (default: this host's name)
      -V VERSION   version byte (default 1)
      -t SEC[.USEC] time payload; --usec U sets the microseconds alone
      -H HOPS      hop count payload
      -r HEX       send these raw bytes instead of a message
      -w TYPE      wait for a message of this type and print it; exit 1 if
                   none comes in time
      -S SEQ       with -w: also this sequence number ("sent": the one sent)
      -T SECONDS   how long to print answers or wait (default 2)
  tsppeer listen [-p PORT] [-n NAME] [-a MODE] [-R IN=OUT]... [-T SECONDS] [-c COUNT] [-w TYPE]
      prints what arrives (for ever without -T/-c/-w); answers as below
  tsppeer session [-p PORT] [-n NAME] [-a MODE] [-R IN=OUT]...
      reads commands on standard input, one per line:
        send DEST TYPE [seq=N] [name=S] [version=V] [time=SEC.USEC] [sec=S] [usec=U]
             [hops=H] [raw=HEX]
          answered "sent seq=N len=L" or "error TEXT"
        quit
      prints "ready port=P" first, then "recv ..." lines as messages arrive
  tsppeer sim [-a MODE] [-R IN=OUT]... NAME@ADDR[=OFFSET_MS] ...
      simulated hosts: one socket on ADDR:525 per host, answering as NAME;
      with an offset, also ICMP timestamp requests to ADDR
  tsppeer icmp [-o OFFSET_MS] [ADDR=OFFSET_MS ...]
      answers ICMP timestamp requests as the kernel would, with the real
      clock plus an offset: per listed address, or -o for every local one

Answering: -a slave acknowledges (ACK, same seq) ADJTIME SETTIME ACCEPT REFUSE
QUIT TRACEON TRACEOFF; -a master acknowledges QUIT TRACEON TRACEOFF MSITEREQ
and answers MASTERREQ and RESOLVE with MASTERACK; -a ignore acknowledges QUIT
TRACEON TRACEOFF.  -R IN=OUT adds a rule (e.g. -R MASTERUP=SLAVEUP).
Replies carry the same sequence number and the answering host's name.
)";

// The index of a name is its number on the wire: type_of() returns the index and type_text() looks
// names up by it. Inserting or reordering an entry renumbers those after it, and the constants
// below must keep agreeing with it, e.g. index 13 is QUIT.
constexpr std::array<std::string_view, 25> TYPE_NAMES = {
    "ANY",     "ADJTIME",  "ACK",        "MASTERREQ", "MASTERACK", "SETTIME", "MASTERUP",
    "SLAVEUP", "ELECTION", "ACCEPT",     "REFUSE",    "CONFLICT",  "RESOLVE", "QUIT",
    "DATE",    "DATEREQ",  "DATEACK",    "TRACEON",   "TRACEOFF",  "MSITE",   "MSITEREQ",
    "TEST",    "SETDATE",  "SETDATEREQ", "LOOP"};
constexpr int ADJTIME = 1, ACK = 2, MASTERREQ = 3, MASTERACK = 4, SETTIME = 5, ACCEPT = 9,
              REFUSE = 10, RESOLVE = 12, QUIT = 13, TRACEON = 17, TRACEOFF = 18, MSITEREQ = 20;
// The name field starts at byte 12, so 12 + 64 = 76 fills the message exactly, and a 64-byte name
// leaves no room for a terminating NUL.
constexpr std::size_t MSG_LEN = 76, NAME_LEN = 64;
constexpr uint16_t TSP_PORT = 525;

// Status 2 is kept for errors in usage or setup, so a caller can tell them from status 1, which
// the send and listen commands return when the awaited message did not come.
[[noreturn]] void fatal(const std::string &text)
{
    std::fprintf(stderr, "tsppeer: %s\n", text.c_str());
    std::exit(2);
}

// The test reads every line at once; if it can no longer, nobody listens.
void flushout()
{
    if (std::fflush(stdout) != 0)
        fatal(std::string("write error on standard output: ") + std::strerror(errno));
}

[[noreturn]] void usage()
{
    std::fputs(HELP, stderr);
    std::exit(2);
}

// Base 0 lets strtol accept decimal, 0x hexadecimal and leading-zero octal, so "0x20d" is 525 and
// "010" is 8. The whole text has to be consumed: empty text, trailing characters and values
// outside long give nullopt, and callers decide whether that is fatal.
std::optional<long> number(std::string_view text)
{
    // strtol needs a terminated string, which a string_view does not promise.
    std::string s(text);
    char *end = nullptr;
    // strtol reports overflow through errno but leaves it alone on success, so an old value has to
    // be cleared first.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || errno || *end)
        return std::nullopt;
    return v;
}

// Names match without regard to case and are tried before numbers: "masterup" gives 6, "0x12"
// gives 18, and "256" gives nullopt because a type must fit in one byte.
std::optional<int> type_of(std::string_view text)
{
    // Comparing text.size() characters alone would let a prefix such as "MASTER" match MASTERREQ;
    // the equal-length test rules that out.
    for (std::size_t i = 0; i < TYPE_NAMES.size(); ++i)
        if (strncasecmp(TYPE_NAMES[i].data(), text.data(), text.size()) == 0 &&
            TYPE_NAMES[i].size() == text.size())
            return static_cast<int>(i);
    if (auto n = number(text); n && *n >= 0 && *n <= 255)
        return static_cast<int>(*n);
    return std::nullopt;
}

// Types beyond the table still print with their number, e.g. 200 becomes "?(200)", while 2 becomes
// "ACK(2)".
std::string type_text(int type)
{
    std::string name =
        type < static_cast<int>(TYPE_NAMES.size()) ? std::string(TYPE_NAMES[type]) : "?";
    return name + "(" + std::to_string(type) + ")";
}

// What one message carries; each field is optional, absent ones take defaults.
struct fields {
    // type and version have plain defaults; the optional members tell "not given" from zero, which
    // matters because encode() falls back differently for them.
    int type = 0;
    int version = 1;
    std::optional<long> seq;
    std::optional<std::string> name;
    std::optional<long> sec, usec, hops;
    std::optional<std::string> raw;  // hex
};

// Copies through memcpy, so p need not be aligned for a 32-bit store.
void put_be32(uint8_t *p, uint32_t v)
{
    uint32_t be = htonl(v);
    std::memcpy(p, &be, 4);
}

// Colons and blanks may separate digits anywhere, as they are dropped before pairing: "01:0 2"
// becomes the bytes 01 02. Other characters or an odd digit count end the program through fatal().
std::vector<uint8_t> from_hex(std::string_view hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != ':' && c != ' ')
            fatal("bad hex digit in raw bytes");
    if (digits.size() % 2)
        fatal("odd number of hex digits in raw bytes");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds the datagram to send. Raw bytes replace the whole message, so type, sequence number and
// name are then ignored and the length may differ from 76. Otherwise unset parts stay zero, except
// that the name falls back to default_name.
std::vector<uint8_t> encode(const fields &f, uint16_t seq, std::string_view default_name)
{
    if (f.raw)
        return from_hex(*f.raw);
    std::vector<uint8_t> m(MSG_LEN, 0);
    m[0] = static_cast<uint8_t>(f.type);
    m[1] = static_cast<uint8_t>(f.version);
    // High byte first: seq 0x1234 is stored as 12 34, which message::seq() reads back in the same
    // order.
    m[2] = static_cast<uint8_t>(seq >> 8);
    m[3] = static_cast<uint8_t>(seq);
    // Giving one half of the time sets the other to 0. Negative seconds go out in two's
    // complement: sec=-2 with usec=500000 is written as ff ff ff fe 00 07 a1 20.
    if (f.sec || f.usec) {
        put_be32(&m[4], static_cast<uint32_t>(f.sec.value_or(0)));
        put_be32(&m[8], static_cast<uint32_t>(f.usec.value_or(0)));
    }
    // The hop count shares its byte with the top byte of the seconds, so it has to be written
    // after them; with both given, hops replaces that byte and the rest of the seconds remains.
    if (f.hops)
        m[4] = static_cast<uint8_t>(*f.hops);
    std::string_view name = f.name ? std::string_view(*f.name) : default_name;
    // A longer name is cut at 64 bytes, and a shorter one is padded by the zeros the vector was
    // filled with.
    std::memcpy(&m[12], name.data(), std::min(name.size(), NAME_LEN));
    return m;
}

// A received datagram with the sender's address. len is the number of bytes read, which may be
// less or more than 76, while bytes holds at most the first 76; the zero fill makes the accessors
// valid for short datagrams too.
struct message {
    sockaddr_in from{};
    std::size_t len = 0;
    std::array<uint8_t, MSG_LEN> bytes{};  // zero beyond len

    int type() const { return bytes[0]; }
    uint16_t seq() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
    // Returns the value signed, so seconds sent as ff ff ff fe read back as -2.
    int32_t be32(std::size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return static_cast<int32_t>(ntohl(v));
    }
    std::string name() const
    {
        const char *p = reinterpret_cast<const char *>(&bytes[12]);
        // The search for a NUL stops after 64 bytes because a name that fills the field has none.
        return std::string(p, strnlen(p, NAME_LEN));
    }
};

// Keeps the name a single word, so that the printed line can be split at blanks: "a b" becomes
// a\x20b. The backslash is escaped as well, so that a literal one cannot be mistaken for the start
// of an escape.
std::string escaped(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c > ' ' && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Four characters, such as \x20, and the terminating NUL.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Bytes 4 to 11 are shown both as a time and as a hop count, because the type alone does not
// select a payload here. The int8_t cast makes a first byte of ff print as hops=-1. Flushing at
// once lets a reader on a pipe see the message while the program keeps running.
void print_message(const message &m)
{
    std::printf(
        "recv from=%s:%u len=%zu type=%s version=%u seq=%u sec=%d usec=%d hops=%d name=%s\n",
        inet_ntoa(m.from.sin_addr), ntohs(m.from.sin_port), m.len, type_text(m.type()).c_str(),
        m.bytes[1], m.seq(), m.be32(4), m.be32(8), static_cast<int8_t>(m.bytes[4]),
        escaped(m.name()).c_str());
    flushout();
}

// Turns HOST or HOST:PORT into an address, with port 525 when none is given. Dotted addresses are
// taken directly; other text goes to the resolver, restricted to IPv4. A port outside 1 to 65535
// or an unknown host ends the program.
sockaddr_in resolve(std::string_view dest)
{
    std::string host(dest);
    uint16_t port = TSP_PORT;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        auto p = number(host.substr(colon + 1));
        if (!p || *p <= 0 || *p > 65535)
            fatal("bad port in " + host);
        port = static_cast<uint16_t>(*p);
        host.resize(colon);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_aton(host.c_str(), &sa.sin_addr))
        return sa;
    // The first IPv4 result is used. It is copied out before freeaddrinfo() releases the list.
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        fatal("unknown host " + host);
    sa.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return sa;
}

// Owns one bound UDP socket. A constructed object has a usable descriptor, since failures in
// socket() or bind() end the program, and the destructor closes it.
class udp_socket {
public:
    udp_socket(in_addr addr, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            fatal(std::string("socket: ") + std::strerror(errno));
        // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        // Port 0 lets the kernel choose a free port; port() then tells which one it was.
        sa.sin_port = htons(port);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            fatal(std::string("bind ") + inet_ntoa(addr) + ":" + std::to_string(port) + ": " +
                  std::strerror(errno));
    }
    // A copy would hold the same descriptor and close it a second time.
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;
    ~udp_socket() { close(fd_); }
    int fd() const { return fd_; }

    uint16_t port() const
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    // True when the kernel took the whole datagram; on a failed sendto() callers read errno right
    // afterwards for their message.
    bool send(const std::vector<uint8_t> &bytes, const sockaddr_in &to) const
    {
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    }

    // Does not block: nullopt means that nothing is queued, or that the read failed. Callers
    // therefore loop until nullopt to drain the socket after one poll(). An empty datagram still
    // counts as a message, with len 0.
    std::optional<message> receive() const
    {
        message m;
        std::array<uint8_t, 2048> buf;
        socklen_t len = sizeof m.from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&m.from), &len);
        if (n < 0)
            return std::nullopt;
        m.len = static_cast<std::size_t>(n);
        // The buffer is larger than a message so that len can show oversized datagrams; what lies
        // past byte 76 is counted but not kept.
        std::memcpy(m.bytes.data(), buf.data(), std::min(m.len, MSG_LEN));
        return m;
    }

private:
    int fd_;
};

// -------------------------------------------------------------------------
// Answering like a simple host

using rules = std::map<int, int>;  // received type -> reply type

// The rules behind -a. Types left out of the map get no reply, and without -a or -R the map is
// empty, so the peer just prints.
rules preset(std::string_view mode)
{
    if (mode == "slave")
        return {{ADJTIME, ACK}, {SETTIME, ACK}, {ACCEPT, ACK},  {REFUSE, ACK},
                {QUIT, ACK},    {TRACEON, ACK}, {TRACEOFF, ACK}};
    if (mode == "master")
        return {{MASTERREQ, MASTERACK}, {RESOLVE, MASTERACK}, {QUIT, ACK},
                {TRACEON, ACK},         {TRACEOFF, ACK},      {MSITEREQ, ACK}};
    if (mode == "ignore")
        return {{QUIT, ACK}, {TRACEON, ACK}, {TRACEOFF, ACK}};
    fatal("answer mode is slave, master or ignore");
}

// MASTERUP=SLAVEUP stores r[6] = 7. A rule for a type that already has one replaces it, which lets
// -R change single entries of a preset chosen earlier on the command line.
void add_rule(rules &r, std::string_view text)
{
    auto eq = text.find('=');
    auto in = type_of(text.substr(0, eq)),
         out = eq == text.npos ? std::nullopt : type_of(text.substr(eq + 1));
    if (!in || !out)
        fatal("bad rule " + std::string(text) + " (IN=OUT)");
    r[*in] = *out;
}

// Replies from the socket the message came in on to the address and port it came from. With
// ADJTIME mapped to ACK, an ADJTIME with seq 7 is answered by an ACK with seq 7, version 1, a zero
// payload and the given name.
void answer(const udp_socket &s, const rules &r, const message &m, std::string_view name)
{
    // A short datagram has no complete header and name, so it is printed by the caller but gets no
    // answer.
    if (m.len < MSG_LEN)
        return;
    auto rule = r.find(m.type());
    if (rule == r.end())
        return;
    fields f;
    f.type = rule->second;
    s.send(encode(f, m.seq(), name), m.from);
}

std::string host_name()
{
    std::array<char, 256> buf{};
    // The last byte of the zeroed buffer is never offered to gethostname(), so the result is
    // terminated even if the name is cut.
    gethostname(buf.data(), buf.size() - 1);
    return buf.data();
}

// A random start makes it unlikely that a late answer to an earlier run matches this one. The
// process number stands in if the kernel gives no random bytes.
uint16_t random_seq()
{
    uint16_t v = 0;
    if (getrandom(&v, sizeof v, 0) != sizeof v)
        v = static_cast<uint16_t>(getpid());
    return v;
}

// Deadlines use the monotonic clock because the wall clock may be stepped while a peer is waiting.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// SEC[.FRACTION], signed, as a normalised pair: -1.5 is -2 s + 500000 us.
std::optional<std::pair<long, long>> parse_time(const std::string &text)
{
    // The sign is taken off first and applied to both parts at the end; "-0.5" would otherwise
    // lose it, since the whole part is 0. It becomes -1 s + 500000 us.
    bool negative = !text.empty() && text[0] == '-';
    std::string body = negative || (!text.empty() && text[0] == '+') ? text.substr(1) : text;
    auto dot = body.find('.');
    auto sec = number(body.substr(0, dot));
    std::string frac = dot == std::string::npos ? "" : body.substr(dot + 1);
    // A second sign, as in "--5", leaves a negative whole part and is rejected here, as are more
    // than six fraction digits.
    if (!sec || *sec < 0 || frac.size() > 6 ||
        frac.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Padding on the right gives the digits their place value: ".5" becomes 500000 and ".05"
    // becomes 050000, that is 50000.
    long usec = frac.empty() ? 0 : std::stol((frac + "000000").substr(0, 6));
    long total_sec = *sec, total_usec = usec;
    if (negative) {
        total_sec = -total_sec;
        total_usec = -total_usec;
        // Borrows one second so that microseconds stay within 0 to 999999: -1.5 starts as -1 and
        // -500000 and ends as -2 and 500000.
        if (total_usec < 0) {
            total_usec += 1000000;
            total_sec -= 1;
        }
    }
    return std::pair{total_sec, total_usec};
}

// Options common to the commands; each takes the ones it understands.
struct options {
    // Negative timeout and count mean "not given". The commands supply their own defaults, e.g.
    // port 525 for listen but any free port for send.
    std::optional<long> port;
    std::string name = host_name();
    rules answers;
    fields msg;
    std::optional<int> wait_type;
    std::optional<std::string> wait_seq;
    double timeout = -1;
    long count = -1;
    long offset_ms = 0;
    std::vector<std::string> words;
};

// Reads the arguments after the command name. allowed lists the option letters the command takes,
// with 'u' standing for --usec; others lead to usage(). The options accepted here take a value
// from the next argument, and the rest is collected in words in its given order.
options parse(int argc, char **argv, std::string_view allowed)
{
    options o;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help")
            usage();
        // A dash followed by a digit is a plain word, not an option, so negative numbers can stand
        // among the words.
        if (a.size() < 2 || a[0] != '-' || std::isdigit(static_cast<unsigned char>(a[1]))) {
            o.words.emplace_back(a);
            continue;
        }
        std::string opt(a.substr(0, a == "--usec" ? 6 : 2));
        if (allowed.find(opt == "--usec" ? 'u' : opt[1]) == allowed.npos)
            usage();
        if (i + 1 >= argc)
            usage();
        std::string v = argv[++i];
        auto num = [&]() {
            auto n = number(v);
            if (!n)
                fatal("bad number " + v);
            return *n;
        };
        if (opt == "--usec")
            o.msg.usec = num();
        else if (opt == "-p")
            o.port = num();
        else if (opt == "-s")
            o.msg.seq = num();
        else if (opt == "-n")
            o.msg.name = o.name = v;
        else if (opt == "-V")
            o.msg.version = static_cast<int>(num());
        else if (opt == "-t") {
            auto t = parse_time(v);
            if (!t)
                fatal("bad time " + v);
            o.msg.sec = t->first;
            // An explicit --usec wins over the fraction of -t in either order: given first, it is
            // kept here; given later, it overwrites.
            if (!o.msg.usec)
                o.msg.usec = t->second;
        } else if (opt == "-H")
            o.msg.hops = num();
        else if (opt == "-r")
            o.msg.raw = v;
        else if (opt == "-w") {
            o.wait_type = type_of(v);
            if (!o.wait_type)
                fatal("unknown type " + v);
        } else if (opt == "-S")
            o.wait_seq = v;
        else if (opt == "-T")
            o.timeout = std::stod(v);
        else if (opt == "-c")
            o.count = num();
        else if (opt == "-a")
            o.answers = preset(v);
        else if (opt == "-R")
            add_rule(o.answers, v);
        else if (opt == "-o")
            o.offset_ms = num();
        else
            usage();
    }
    return o;
}

// Waits for messages on s until the deadline (or for ever), printing them;
// returns true once one matches the wanted type and seq.
bool receive_loop(const udp_socket &s, const options &o, std::optional<uint16_t> want_seq)
{
    // -1 marks "no deadline" and is also what poll() takes as an endless wait.
    int64_t deadline = o.timeout < 0 ? -1 : now_ms() + static_cast<int64_t>(o.timeout * 1000);
    long seen = 0;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            // Recomputed on each round, so that unrelated traffic cannot extend the wait: with
            // 2000 ms allowed and a message after 500 ms, the next poll() waits at most 1500 ms.
            wait = static_cast<int>(deadline - now_ms());
            if (wait <= 0)
                return false;
        }
        pollfd p{s.fd(), POLLIN, 0};
        // A timeout or an interrupted call goes back to the top, where the deadline check decides
        // whether to stop.
        if (poll(&p, 1, wait) <= 0)
            continue;
        while (auto m = s.receive()) {
            print_message(*m);
            answer(s, o.answers, *m, o.name);
            ++seen;
            // The match is tested after printing and answering, so the awaited message itself is
            // shown and acknowledged too.
            if (o.wait_type && m->type() == *o.wait_type && (!want_seq || m->seq() == *want_seq))
                return true;
            if (!o.wait_type && o.count > 0 && seen >= o.count)
                return true;
        }
    }
}

// Sends one message, then stays to print answers for two seconds unless -T says otherwise. Without
// -w, passing the deadline is the normal end and gives status 0; with -w it gives 1.
int cmd_send(int argc, char **argv)
{
    options o = parse(argc, argv, "psnVtuHrwST");
    if (o.words.size() != 2)
        usage();
    auto type = type_of(o.words[0]);
    if (!type)
        fatal("unknown type " + o.words[0]);
    o.msg.type = *type;
    sockaddr_in to = resolve(o.words[1]);
    udp_socket s(in_addr{INADDR_ANY}, static_cast<uint16_t>(o.port.value_or(0)));
    // Only the low 16 bits go into the message, so the narrowed value is used for sending,
    // printing and matching alike.
    uint16_t seq = static_cast<uint16_t>(o.msg.seq.value_or(random_seq()));
    if (!s.send(encode(o.msg, seq, o.name), to))
        fatal(std::string("sendto: ") + std::strerror(errno));
    std::printf("sent seq=%u\n", seq);
    flushout();
    if (o.timeout < 0)
        o.timeout = 2;
    std::optional<uint16_t> want;
    // "sent" stands for the number just used, so that a caller can await the answer to a randomly
    // numbered message without knowing it beforehand.
    if (o.wait_seq)
        want = *o.wait_seq == "sent" ? seq : static_cast<uint16_t>(number(*o.wait_seq).value_or(0));
    bool got = receive_loop(s, o, want);
    return o.wait_type && !got ? 1 : 0;
}

int cmd_listen(int argc, char **argv)
{
    options o = parse(argc, argv, "pnaRTcw");
    if (!o.words.empty())
        usage();
    udp_socket s(in_addr{INADDR_ANY}, static_cast<uint16_t>(o.port.value_or(TSP_PORT)));
    bool got = receive_loop(s, o, std::nullopt);
    return o.wait_type && !got ? 1 : 0;
}

// session: one command per line on standard input.
bool session_line(const udp_socket &s, const options &o, std::string_view line, uint16_t &next_seq)
{
    std::vector<std::string> words;
    // Splits at blanks; runs of them yield no empty words because a word is added just when j is
    // past i.
    for (std::size_t i = 0; i < line.size();) {
        std::size_t j = line.find(' ', i);
        if (j == line.npos)
            j = line.size();
        if (j > i)
            words.emplace_back(line.substr(i, j - i));
        i = j + 1;
    }
    if (words.empty())
        return true;
    if (words[0] == "quit")
        return false;
    if (words[0] != "send" || words.size() < 3) {
        std::printf("error unknown command\n");
        return true;
    }
    fields f;
    auto type = type_of(words[2]);
    if (!type) {
        std::printf("error unknown type %s\n", words[2].c_str());
        return true;
    }
    f.type = *type;
    for (std::size_t i = 3; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        std::string key = words[i].substr(0, eq),
                    value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
        // Converted for all fields but checked after name, raw and time, whose values need not be
        // numbers. The other keys share the one test below.
        auto n = number(value);
        if (key == "name")
            f.name = value;
        else if (key == "raw")
            f.raw = value;
        else if (key == "time") {
            auto t = parse_time(value);
            if (!t) {
                std::printf("error bad time %s\n", value.c_str());
                return true;
            }
            f.sec = t->first;
            f.usec = t->second;
        } else if (!n) {
            std::printf("error bad value %s\n", words[i].c_str());
            return true;
        } else if (key == "seq")
            f.seq = *n;
        else if (key == "version")
            f.version = static_cast<int>(*n);
        else if (key == "sec")
            f.sec = *n;
        else if (key == "usec")
            f.usec = *n;
        else if (key == "hops")
            f.hops = *n;
        else {
            std::printf("error unknown field %s\n", key.c_str());
            return true;
        }
    }
    // Taken after the fields have been parsed, so a line rejected for a bad field uses up no
    // sequence number.
    uint16_t seq = f.seq ? static_cast<uint16_t>(*f.seq) : next_seq++;
    std::vector<uint8_t> bytes = encode(f, seq, o.name);
    if (s.send(bytes, resolve(words[1])))
        std::printf("sent seq=%u len=%zu\n", seq, bytes.size());
    else
        std::printf("error sendto: %s\n", std::strerror(errno));
    return true;
}

int cmd_session(int argc, char **argv)
{
    options o = parse(argc, argv, "pnaR");
    if (!o.words.empty())
        usage();
    udp_socket s(in_addr{INADDR_ANY}, static_cast<uint16_t>(o.port.value_or(0)));
    // With port 0 requested, this line is how the controlling program learns which port to send
    // to; it is flushed before any input is read.
    std::printf("ready port=%u\n", s.port());
    flushout();
    uint16_t next_seq = random_seq();
    // Holds input that does not yet end in a newline, since one read() may bring part of a line or
    // several lines.
    std::string pending;
    for (;;) {
        std::array<pollfd, 2> p{{{STDIN_FILENO, POLLIN, 0}, {s.fd(), POLLIN, 0}}};
        if (poll(p.data(), p.size(), -1) < 0)
            continue;
        // Tried on each wakeup without looking at revents, which is harmless as receive() does not
        // block. Doing it before standard input means messages already queued are printed ahead of
        // the next command's result.
        while (auto m = s.receive()) {
            print_message(*m);
            answer(s, o.answers, *m, o.name);
        }
        if (!p[0].revents)
            continue;
        std::array<char, 4096> buf;
        ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
        // End of input ends the session like "quit"; an unfinished last line is not run.
        if (n <= 0)
            return 0;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            bool go_on = session_line(s, o, line, next_seq);
            flushout();
            if (!go_on)
                return 0;
        }
    }
}

// Answers ICMP timestamp requests for the addresses in offsets (milliseconds).
class icmp_answerer {
public:
    explicit icmp_answerer(std::map<in_addr_t, long> offsets,
                           std::optional<long> every = std::nullopt)
        : offsets_(std::move(offsets)), every_(every)
    {
        if (sock_.fd() < 0)
            fatal(std::string("raw ICMP socket: ") + std::strerror(errno));
    }
    int fd() const { return sock_.fd(); }
    void serve()
    {
        // Takes requests until the socket yields no more, so one call per poll() wakeup is enough.
        while (auto req = sock_.receive()) {
            auto it = offsets_.find(req->to.s_addr);
            if (it == offsets_.end() && !(every_ && icmpts::is_unicast(req->to)))
                continue;
            // A listed address takes its own offset even when every_ is set. The dereference
            // relies on the test above, which lets an unlisted address through just when every_
            // has a value.
            long offset = it != offsets_.end() ? it->second : *every_;
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            // The offset shifts the reply and leaves the real clock alone: 250 ms adds 250000000
            // ns and -250 subtracts as much. The clock is read per request, so requests served in
            // one batch get their own times.
            int64_t ns = ts.tv_sec * 1000000000LL + ts.tv_nsec + offset * 1000000LL;
            icmpts::stamp(*req, icmpts::stamp_of(ns));
            sock_.send(*req);
        }
    }

private:
    icmpts::responder_socket sock_;
    std::map<in_addr_t, long> offsets_;
    std::optional<long> every_;
};

// Accepts numeric addresses and does no name lookup, unlike resolve().
in_addr address(std::string_view text)
{
    in_addr a{};
    if (!inet_aton(std::string(text).c_str(), &a))
        fatal("bad address " + std::string(text));
    return a;
}

int cmd_icmp(int argc, char **argv)
{
    options o = parse(argc, argv, "o");
    std::map<in_addr_t, long> offsets;
    for (const std::string &w : o.words) {
        auto eq = w.find('=');
        auto ms = eq == std::string::npos ? std::nullopt : number(w.substr(eq + 1));
        if (!ms)
            fatal("bad host " + w + " (ADDR=OFFSET_MS)");
        // Keyed in network byte order, as serve() looks it up. An address listed twice keeps its
        // last offset.
        offsets[address(w.substr(0, eq)).s_addr] = *ms;
    }
    // Has to be noted before offsets is moved from on the next line. With addresses listed, just
    // those are answered and -o has no effect.
    bool every = offsets.empty();
    icmp_answerer icmp(std::move(offsets), every ? std::optional<long>(o.offset_ms) : std::nullopt);
    std::printf("ready\n");
    flushout();
    for (;;) {
        pollfd p{icmp.fd(), POLLIN, 0};
        if (poll(&p, 1, -1) > 0)
            icmp.serve();
    }
}

// One socket per host, bound to the host's own address, lets several hosts share port 525 and
// makes replies leave from the right address. The addresses must therefore be configured on this
// machine, or bind() ends the program.
int cmd_sim(int argc, char **argv)
{
    options o = parse(argc, argv, "aR");
    struct sim_host {
        std::string name;
        // Held by pointer because udp_socket can be neither copied nor moved, while the vector
        // moves its elements as it grows.
        std::unique_ptr<udp_socket> sock;
    };
    std::vector<sim_host> hosts;
    std::map<in_addr_t, long> offsets;
    for (const std::string &w : o.words) {
        auto at = w.find('@'), eq = w.find('=');
        if (at == std::string::npos)
            fatal("bad host " + w + " (NAME@ADDR[=OFFSET_MS])");
        in_addr a = address(w.substr(at + 1, eq == std::string::npos ? eq : eq - at - 1));
        hosts.push_back({w.substr(0, at), std::make_unique<udp_socket>(a, TSP_PORT)});
        if (eq != std::string::npos) {
            auto ms = number(w.substr(eq + 1));
            if (!ms)
                fatal("bad offset in " + w);
            offsets[a.s_addr] = *ms;
        }
    }
    if (hosts.empty())
        usage();
    // The ICMP socket is opened just when some host has an offset, so simulations without one do
    // not depend on being able to open it.
    std::optional<icmp_answerer> icmp;
    if (!offsets.empty())
        icmp.emplace(std::move(offsets));
    std::printf("ready\n");
    flushout();
    for (;;) {
        // Entry i belongs to hosts[i], and the ICMP descriptor, if there is one, comes last; the
        // checks after poll() rely on this order.
        std::vector<pollfd> p;
        p.reserve(hosts.size() + 1);
        for (const sim_host &h : hosts)
            p.push_back({h.sock->fd(), POLLIN, 0});
        if (icmp)
            p.push_back({icmp->fd(), POLLIN, 0});
        if (poll(p.data(), p.size(), -1) <= 0)
            continue;
        if (icmp && p.back().revents)
            icmp->serve();
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (!p[i].revents)
                continue;
            while (auto m = hosts[i].sock->receive()) {
                print_message(*m);
                // Uses the host's own socket and name, so the sender sees the simulated host that
                // was addressed, while the rules are shared by all hosts.
                answer(*hosts[i].sock, o.answers, *m, hosts[i].name);
            }
        }
    }
}

}  // namespace

// The command functions do their own parsing from argv[2] on, and their results become the exit
// status. usage() does not return, so the paths that end in it need no return value.
int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    std::string_view cmd = argv[1];
    if (cmd == "send")
        return cmd_send(argc, argv);
    if (cmd == "listen")
        return cmd_listen(argc, argv);
    if (cmd == "session")
        return cmd_session(argc, argv);
    if (cmd == "sim")
        return cmd_sim(argc, argv);
    if (cmd == "icmp")
        return cmd_icmp(argc, argv);
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(HELP, stdout);
        return 0;
    }
    std::fprintf(stderr, "tsppeer: unknown command %s\n", argv[1]);
    usage();
}
