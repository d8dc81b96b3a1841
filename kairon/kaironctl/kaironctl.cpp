// kaironctl: the operators' client of the time service.  It sends one
// request at a time to each host named and waits for the answer that the
// daemon's protocol gives to it.
#include "ctl.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char *PROG = "kaironctl";

// Owns one UDP descriptor and closes it on scope exit. Copying is deleted because two owners would
// close the same descriptor twice. A failed socket() is not reported here; fd() is then negative
// and ask checks for it.
class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Target {
    std::string label;  // as the operator named it
    sockaddr_in addr;
};

// The status starts as EXIT_NOANSWER, so a path that merely fills in `problem`, such as a failed
// send, already carries the right status. `answer` is in host byte order and is filled only when
// an answer was accepted.
struct Outcome {
    int status = ctl::EXIT_NOANSWER;
    std::string problem;  // for the operator, when status is not EXIT_OK
    tsp_message answer{};
};

long long monotonicms()
{
    // The monotonic clock does not jump when the date is set, which a date request may cause on
    // this very host while we wait.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string dotted(in_addr_t a)
{
    char buf[INET_ADDRSTRLEN];
    in_addr in{a};
    inet_ntop(AF_INET, &in, buf, sizeof buf);
    return buf;
}

void complain(const std::string &what) { std::fprintf(stderr, "%s: %s\n", PROG, what.c_str()); }

// The service port, network byte order.
std::optional<in_port_t> serviceport(const std::string &option)
{
    if (option.empty()) {
        // s_port is already in network byte order and is used as it is; the built-in default is
        // not and needs htons.
        const servent *s = getservbyname("kairon", "udp");
        return s ? static_cast<in_port_t>(s->s_port) : htons(ctl::DEFAULT_PORT);
    }
    unsigned n = 0;
    auto [end, ec] = std::from_chars(option.data(), option.data() + option.size(), n);
    // An argument that is a number to its last character is a port number: 70000 or 0 is refused
    // here and not looked up as a name. Text such as "6000x" leaves characters over and goes on to
    // the services database.
    if (ec == std::errc() && end == option.data() + option.size())
        return n >= 1 && n <= 65535 ? std::optional<in_port_t>(htons(static_cast<in_port_t>(n)))
                                    : std::nullopt;
    const servent *s = getservbyname(option.c_str(), "udp");
    return s ? std::optional<in_port_t>(static_cast<in_port_t>(s->s_port)) : std::nullopt;
}

std::optional<Target> resolve(const std::string &host, in_port_t port)
{
    // Restricting the lookup to AF_INET is what makes the cast to sockaddr_in below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // The failure is reported here, so the caller has only to note the status and go on with
        // the next host.
        complain(host + ": " + (rc == EAI_NONAME ? std::string("unknown host") : gai_strerror(rc)));
        return std::nullopt;
    }
    // Copies the first address found; the copy has to be made before freeaddrinfo releases the
    // list. No service was given to the lookup, so the port is set separately.
    Target t{host, *reinterpret_cast<sockaddr_in *>(res->ai_addr)};
    t.addr.sin_port = port;
    freeaddrinfo(res);
    return t;
}

// The local daemon is reached over the loopback interface, which it accepts
// these requests from.
Target localtarget(in_port_t port, const std::string &myname)
{
    // Labelled with the host's name, so messages show that instead of the loopback address.
    Target t{myname, {}};
    t.addr.sin_family = AF_INET;
    t.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.addr.sin_port = port;
    return t;
}

std::string problemfor(int err)
{
    if (err == ECONNREFUSED)
        return "no time daemon there (port unreachable)";
    return std::strerror(err);
}

// The error an ICMP message reported for our request, or 0.
int pendingerror(int fd)
{
    char control[512];
    sockaddr_in offender{};
    msghdr mh{};
    mh.msg_name = &offender;
    mh.msg_namelen = sizeof offender;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // Reads the socket's error queue, which is filled because ask turned on IP_RECVERR.
    // MSG_DONTWAIT keeps an empty queue from blocking.
    if (recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        // Nothing queued: the error may stand alone, and would keep the poll
        // reporting it until read.
        int err = 0;
        socklen_t len = sizeof err;
        // Reading SO_ERROR also clears it.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
            sock_extended_err ee;
            // Copied out because the control data need not be aligned for the structure.
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            return static_cast<int>(ee.ee_errno);
        }
    }
    return 0;
}

// Signing: the keys are held (usekeys) when signing is on.
struct Signing {
    bool on = false;
    std::string unsignedwhy;  // why requests go unsigned, for a refusal's report
};
Signing signing;
in_addr_t signedfrom;  // the address our signed requests name as their sender's

bool toourselves(in_addr_t dest) { return dest == signedfrom; }

// The address and port the host asked will see our datagrams come from.
bool ourside(int fd, const Target &t, sockaddr_in *from)
{
    socklen_t len = sizeof *from;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(from), &len) < 0)
        return false;
    Socket probe;
    sockaddr_in route{};
    len = sizeof route;
    if (probe.fd() < 0 ||
        connect(probe.fd(), reinterpret_cast<const sockaddr *>(&t.addr), sizeof t.addr) < 0 ||
        getsockname(probe.fd(), reinterpret_cast<sockaddr *>(&route), &len) < 0)
        return false;
    from->sin_addr = route.sin_addr;
    return true;
}

bool sendrequest(int fd, tsp_message msg, const Target &t, Outcome &out)
{
    tonetorder(&msg);
    std::array<uint8_t, SIGNEDLEN> buf;
    std::size_t len = sizeof msg;
    std::memcpy(buf.data(), &msg, sizeof msg);
    if (signing.on) {
        sockaddr_in from{};
        if (!ourside(fd, t, &from)) {
            out.problem = std::string("cannot sign: ") + std::strerror(errno);
            return false;
        }
        signedfrom = from.sin_addr.s_addr;
        try {
            len = signdatagram(buf.data(), &msg, from, t.addr, nextguard());
        } catch (const guard_error &e) {
            out.problem = "cannot keep the replay guard: " + e.what;
            return false;
        }
        if (len == 0) {
            out.problem = "cannot sign the request";
            return false;
        }
    }
    if (sendto(fd, buf.data(), len, 0, reinterpret_cast<const sockaddr *>(&t.addr), sizeof t.addr) <
        0) {
        out.problem = std::strerror(errno);
        return false;
    }
    return true;
}

// Whether a received datagram may be judged: a signed one only with a valid
// trailer of our keys, addressed to us.  Unsigned answers come from unkeyed
// hosts and are taken as before.
bool authentic(const uint8_t *buf, std::size_t n, const sockaddr_in &from)
{
    if (!signing.on || n == sizeof(tsp_message))
        return true;
    uint64_t guard = 0;
    return checkdatagram(buf, n, from, toourselves, &guard) == AUTH_OK;
}

// Waits up to ms for the answer; true when the exchange is over (answered or
// refused), with out filled in.
bool await(int fd, const ctl::Expectation &want, const Target &t, long long ms, Outcome &out)
{
    long long deadline = monotonicms() + ms;
    for (long long left = ms; left > 0; left = deadline - monotonicms()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        if (p.revents & POLLERR) {
            if (int err = pendingerror(fd); err != 0) {
                out.status = ctl::EXIT_NOANSWER;
                out.problem = problemfor(err);
                return true;
            }
        }
        if (!(p.revents & POLLIN))
            continue;
        tsp_message msg{};
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        std::array<uint8_t, SIGNEDLEN + 1> buf;
        ssize_t n = recvfrom(fd, buf.data(), signing.on ? buf.size() : sizeof msg, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0)
            continue;  // an ICMP error shows up on the next poll
        if (!authentic(buf.data(), static_cast<std::size_t>(n), from))
            continue;
        std::memcpy(&msg, buf.data(), std::min(sizeof msg, static_cast<std::size_t>(n)));
        n = std::min(n, static_cast<ssize_t>(sizeof msg));
        tohostorder(&msg);
        switch (ctl::classify(want, msg, static_cast<std::size_t>(n), from.sin_addr.s_addr,
                              t.addr.sin_addr.s_addr)) {
        case ctl::Verdict::answer:
            out.status = ctl::EXIT_OK;
            out.answer = msg;
            return true;
        case ctl::Verdict::foreign:
            out.status = ctl::EXIT_FOREIGN;
            out.problem =
                "answer came from " + dotted(from.sin_addr.s_addr) + ", not from the host asked";
            break;
        case ctl::Verdict::refused:
            out.status = ctl::EXIT_REFUSED;
            out.problem = signing.on ? "refused: the host does not hold our key"
                                     : "refused: the host takes only signed requests (" +
                                           signing.unsignedwhy + ")";
            return true;
        case ctl::Verdict::ignore:
            break;
        }
    }
    return false;
}

// main keeps one Request for the whole run and changes just `seq` between hosts. `when` is set for
// the date command alone.
struct Request {
    ctl::Exchange exchange;
    uint16_t seq;
    std::string myname;
    std::optional<timeval> when;
};

// The requested date, advanced by the time since the first send, so that a
// repeated request asks for the same moment.
timeval advanced(const timeval &when, long long elapsedms)
{
    // Carries whole seconds over: .750000 advanced by 600 ms gives us = 1350000, so one second
    // more and .350000.
    long long us = (long long)when.tv_usec + elapsedms * 1000;
    timeval t{};
    t.tv_sec = when.tv_sec + us / 1000000;
    t.tv_usec = us % 1000000;
    return t;
}

Outcome ask(const Request &r, const Target &t)
{
    Outcome out;
    Socket sock;
    int on = 1;
    // A signed request names its sender's port: it is bound before it is sent.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (sock.fd() < 0 || setsockopt(sock.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0 ||
        (signing.on && bind(sock.fd(), reinterpret_cast<const sockaddr *>(&any), sizeof any) < 0)) {
        out.status = ctl::EXIT_TROUBLE;
        out.problem = std::string("socket: ") + std::strerror(errno);
        return out;
    }
    ctl::Expectation want{r.exchange.answer, r.seq, r.exchange.request != TSP_MSITE};
    long long start = monotonicms();
    auto build = [&] {
        std::optional<timeval> when;
        if (r.when)
            when = advanced(*r.when, monotonicms() - start);
        return ctl::makerequest(r.exchange.request, r.seq, r.myname, when ? &*when : nullptr);
    };

    if (r.exchange.answer == TSP_ANY) {
        // Nothing answers this request; only a refusal can be seen.
        if (!sendrequest(sock.fd(), build(), t, out))
            return out;
        out.status = ctl::EXIT_OK;
        await(sock.fd(), want, t, ctl::REFUSAL_WAIT_MS, out);
        return out;
    }
    for (int wait : ctl::RETRY_WAITS_MS) {
        if (!sendrequest(sock.fd(), build(), t, out))
            return out;
        if (await(sock.fd(), want, t, wait, out))
            return out;
    }
    if (out.status != ctl::EXIT_FOREIGN)
        out.problem = r.exchange.request == TSP_SETDATE
                          ? "no answer: the date change was not confirmed"
                          : "no answer";
    return out;
}

void report(ctl::Command c, const Target &t, const Outcome &o)
{
    // Failures go to standard error and results to standard output, so the output can be piped on
    // its own.
    if (o.status != ctl::EXIT_OK) {
        complain(t.label + ": " + o.problem);
        return;
    }
    switch (c) {
    case ctl::Command::msite:
        // The name comes from the network, so it is escaped before it reaches the terminal.
        std::printf("%s: master is %s\n", t.label.c_str(),
                    ctl::printable(msgname(o.answer)).c_str());
        break;
    case ctl::Command::traceon:
        std::printf("%s: tracing on\n", t.label.c_str());
        break;
    case ctl::Command::traceoff:
        std::printf("%s: tracing off\n", t.label.c_str());
        break;
    case ctl::Command::date:
        std::printf("%s: date change acknowledged\n", t.label.c_str());
        break;
    case ctl::Command::election:
    case ctl::Command::test:
        std::printf("%s: TEST sent\n", t.label.c_str());
        break;
    case ctl::Command::help:
        break;
    }
}

std::string hostname()
{
    // The last byte is zero and lies outside the size passed to gethostname, so the name is
    // terminated even when it fills the rest.
    char buf[TSP_NAMELEN + 1] = {};
    if (gethostname(buf, sizeof buf - 1) < 0)
        return "localhost";
    return buf;
}

// Signs with the key file named, or with the default one when it can be
// read; a key file that is there and readable but wrong is an error.
bool choosesigning(const std::string &named)
{
    const std::string path = named.empty() ? DEFAULT_KEYFILE : named;
    if (named.empty() && access(path.c_str(), R_OK) < 0) {
        signing.unsignedwhy = path + ": " + std::strerror(errno);
        return true;
    }
    keyset keys;
    std::string error;
    if (!readkeyfile(path.c_str(), keys, &error)) {
        complain(error);
        return false;
    }
    if (!loadcrypto(&error)) {
        complain("cannot load the MAC's library: " + error);
        return false;
    }
    usekeys(keys);
    try {
        startguard();
    } catch (const guard_error &e) {
        complain("cannot keep the replay guard: " + e.what);
        return false;
    }
    signing.on = true;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    ctl::ParsedArgs parsed = ctl::parseargs(args);
    if (!parsed.invocation) {
        complain(parsed.error);
        std::fputs(ctl::usage().data(), stderr);
        return ctl::EXIT_TROUBLE;
    }
    const ctl::Invocation &inv = *parsed.invocation;
    if (inv.command == ctl::Command::help) {
        std::fputs(ctl::usage().data(), stdout);
        return ctl::EXIT_OK;
    }
    auto port = serviceport(inv.port);
    if (!port) {
        complain("unknown port '" + inv.port + "'");
        return ctl::EXIT_TROUBLE;
    }

    if (!choosesigning(inv.keyfile))
        return ctl::EXIT_TROUBLE;
    Request req{ctl::exchangefor(inv.command), 0, hostname(), std::nullopt};
    if (inv.command == ctl::Command::date) {
        timeval now;
        gettimeofday(&now, nullptr);
        std::string why;
        req.when = ctl::parsedate(inv.when, now, &why);
        if (!req.when) {
            complain(why);
            return ctl::EXIT_TROUBLE;
        }
    }
    req.seq = static_cast<uint16_t>(std::random_device{}());

    std::vector<Target> targets;
    int status = ctl::EXIT_OK;
    if (inv.hosts.empty())
        targets.push_back(localtarget(*port, req.myname));
    for (const auto &h : inv.hosts) {
        if (auto t = resolve(h, *port))
            targets.push_back(*t);
        else
            status = ctl::EXIT_TROUBLE;
    }
    for (const auto &t : targets) {
        Outcome o = ask(req, t);
        report(inv.command, t, o);
        status = std::max(status, o.status);
        req.seq++;
    }
    // The answers are the command's result: losing them is a failure.
    if (std::fflush(stdout) != 0) {
        complain(std::string("write error on standard output: ") + std::strerror(errno));
        return std::max(status, ctl::EXIT_TROUBLE);
    }
    return status;
}
