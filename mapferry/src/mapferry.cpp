// mapferry: serves whole map database files to slave directory servers
// over ONC RPC, one transfer child per request.

#include "mapferry.h"
#include "log_msg.h"
#include "mapferry_server.h"
#include "mapkeeper_conf.h"
#include "service_loop.h"
#include "transport6.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc_com.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <tcpd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *VERSION = "1.3.7";

std::string db_path = "/var/yp";
int fixed_port = -1;
int from_superserver = 0;
int inherited_socktype = 0;
// An inherited IPv6 socket serves IPv4 callers as well, as IPv4-mapped
// addresses, unless it is IPv6-only.
int inherited_family = AF_INET;
bool inherited_v6only = false;
// --foreground: a supervisor runs the daemon and waits for its word that
// it serves, so it must not detach.
bool foreground = false;
// The message of a call refused for want of a right ends with the
// capability that grants it.  The bind messages end with a blank already.
const char *needs(int err, const char *hint) { return err == EACCES || err == EPERM ? hint : ""; }

constexpr const char *NEEDS_PORT = "(needs CAP_NET_BIND_SERVICE)";
constexpr const char *NEEDS_READ = " (needs CAP_DAC_READ_SEARCH)";

[[noreturn]] void usage(int status)
{
    std::fprintf(stderr, "usage: %s [--debug] [-d path] [-p port]\n", progname.c_str());
    std::fprintf(stderr, "       %s --version\n", progname.c_str());
    std::exit(status);
}

// The value of a deadline or cap option; anything else is a usage error.
int positive(const char *arg)
{
    char *end = nullptr;
    const long v = std::strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || v < 1 || v > 1000000)
        usage(1);
    return static_cast<int>(v);
}

void parse_options(int argc, char **argv)
{
    enum { OPT_DEBUG = 256, OPT_VERSION, OPT_IDLE, OPT_MAXCONN, OPT_TRANSFER, OPT_FOREGROUND };
    static const option longopts[] = {
        {"path", required_argument, nullptr, 'd'},
        {"dir", required_argument, nullptr, 'd'},
        {"port", required_argument, nullptr, 'p'},
        {"debug", no_argument, nullptr, OPT_DEBUG},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"usage", no_argument, nullptr, 'u'},
        {"help", no_argument, nullptr, 'h'},
        {"idle-timeout", required_argument, nullptr, OPT_IDLE},
        {"max-connections", required_argument, nullptr, OPT_MAXCONN},
        {"transfer-timeout", required_argument, nullptr, OPT_TRANSFER},
        {"foreground", no_argument, nullptr, OPT_FOREGROUND},
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "p:d:uh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'd':
            db_path = optarg;
            if (debug_level != 0)
                log_msg("Using database directory: %s\n", db_path.c_str());
            break;
        case 'p':
            // The decimal value as given, unchecked: a daemon's command line
            // is its administrator's.
            fixed_port = std::atoi(optarg);  // NOLINT(cert-err34-c)
            if (debug_level != 0)
                log_msg("Using port %d\n", fixed_port);
            break;
        case OPT_DEBUG:
            ++debug_level;
            break;
        case OPT_VERSION:
            debug_level = 1;
            log_msg("mapferry - Quillon YP Server version %s\n", VERSION);
            std::exit(0);
        case OPT_IDLE:
            idle_timeout = positive(optarg);
            break;
        case OPT_MAXCONN:
            max_connections = positive(optarg);
            break;
        case OPT_TRANSFER:
            transfer_timeout = positive(optarg);
            break;
        case OPT_FOREGROUND:
            foreground = true;
            break;
        case 'u':
        case 'h':
            usage(0);
        default:
            usage(1);
        }
    }
}

void inspect_descriptor0()
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return;
    int type = 0;
    socklen_t tlen = sizeof type;
    if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0)
        std::exit(1);
    from_superserver = 1;
    inherited_socktype = type;
    inherited_family = ss.ss_family;
    int v6only = 0;
    socklen_t vlen = sizeof v6only;
    inherited_v6only = inherited_family == AF_INET6 &&
                       getsockopt(0, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &vlen) == 0 && v6only != 0;
}

// The portmapper protocol to register a transport for with svc_register:
// none for an inherited socket that takes no IPv4 callers.
int ipv4_protocol(int protocol) { return inherited_v6only ? 0 : protocol; }

// A configuration file or host table that the daemon may not read would
// be taken for a missing one, leaving its rules out: an unreadable
// mapkeeper.conf would admit what it denies.  Better not to start.
void check_readable(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return;
    }
    const int err = errno;
    if (err != EACCES && err != EPERM)
        return;
    log_msg("%s: cannot read %s: %s%s\n", progname.c_str(), path, std::strerror(err), NEEDS_READ);
    std::exit(1);
}

void fork_or_die()
{
    const pid_t pid = fork();
    if (pid < 0) {
        log_msg("Cannot fork: %s\n", std::strerror(errno));
        std::exit(255);
    }
    if (pid > 0)
        std::exit(0);
}

void detach()
{
    fork_or_die();
    if (setsid() < 0) {
        log_msg("Cannot setsid: %s\n", std::strerror(errno));
        std::exit(255);
    }
    fork_or_die();
    closelog();
    if (close_range(0, ~0U, 0) != 0) {
        for (int fd = 0, n = getdtablesize(); fd < n; ++fd)
            close(fd);
    }
    errno = 0;
    umask(0);
    const int fd = open("/dev/null", O_RDWR);
    if (fd == 0) {
        [[maybe_unused]] int a = dup(fd);
        [[maybe_unused]] int b = dup(fd);
    }
    // The syslog connection was closed with every other descriptor.
    openlog(progname.c_str(), LOG_PID, LOG_DAEMON);
}

sockaddr_in any_address(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

void start_udp()
{
    int sock = RPC_ANYSOCK;
    if (from_superserver) {
        sock = 0;
    } else if (fixed_port > 0) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        if (sock < 0) {
            log_msg("can not create UDP: %s", std::strerror(errno));
            std::exit(1);
        }
        const sockaddr_in sin = any_address(fixed_port);
        if (bind(sock, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
            const int err = errno;
            log_msg("%s: can not bind UDP: %s %s", progname.c_str(), std::strerror(err),
                    needs(err, NEEDS_PORT));
            std::exit(1);
        }
    }
    SVCXPRT *transp = svcudp_create(sock);
    if (transp == nullptr) {
        log_msg("cannot create udp service.");
        std::exit(1);
    }
    note_service_socket(transp->xp_fd, false);
    if (!svc_register(transp, MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, xfr_dispatch,
                      ipv4_protocol(IPPROTO_UDP))) {
        log_msg("unable to register (MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, udp).");
        std::exit(1);
    }
    if (inherited_family == AF_INET6)
        register_inherited_ipv6(transp, false);
}

void start_tcp()
{
    int sock = RPC_ANYSOCK;
    if (from_superserver) {
        sock = 0;
    } else if (fixed_port >= 0) {
        sock = socket(AF_INET, SOCK_STREAM, 0);
        if (sock < 0) {
            log_msg("%s: can not create TCP ", progname.c_str());
            std::exit(1);
        }
        // A restart must not wait for old connections to leave TIME_WAIT.
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in sin = any_address(fixed_port);
        if (bind(sock, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
            log_msg("%s: can not bind TCP %s", progname.c_str(), needs(errno, NEEDS_PORT));
            std::exit(1);
        }
        // The RPC library only listens on sockets it bound itself.
        if (listen(sock, SOMAXCONN) != 0) {
            log_msg("%s: can not bind TCP ", progname.c_str());
            std::exit(1);
        }
    }
    // Connections read without blocking: a caller that sends part of a
    // request and falls silent must not hold up the others.  No request of
    // this program comes near the bound on a record.
    int max_record = XFR_RECORD_MAX;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &max_record);
    SVCXPRT *transp = svctcp_create(sock, 0, 0);
    if (transp == nullptr) {
        log_msg("%s: cannot create tcp service\n", progname.c_str());
        std::exit(1);
    }
    note_service_socket(transp->xp_fd, true);
    if (!svc_register(transp, MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, xfr_dispatch,
                      ipv4_protocol(IPPROTO_TCP))) {
        log_msg("%s: unable to register (MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, tcp)\n",
                progname.c_str());
        std::exit(1);
    }
    if (inherited_family == AF_INET6)
        register_inherited_ipv6(transp, true);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *slash = std::strrchr(argv[0], '/');
    progname = slash != nullptr ? slash + 1 : argv[0];
    openlog(progname.c_str(), LOG_PID, LOG_DAEMON);

    parse_options(argc, argv);
    inspect_descriptor0();

    if (debug_level != 0)
        log_msg("[Welcome to the Quillon mapferry Daemon, version %s]\n", VERSION);

    // Before detaching, so that a directory that cannot be entered fails
    // the command that started the daemon rather than a process nobody
    // waits for.
    if (chdir(db_path.c_str()) != 0) {
        const int err = errno;
        log_msg("%s: chdir: %s%s\n", progname.c_str(), std::strerror(err), needs(err, NEEDS_READ));
        std::exit(1);
    }
    if (debug_level == 0 && !from_superserver && !foreground)
        detach();

    check_readable((std::string(CONF_DIR) + "/mapkeeper.conf").c_str());
    check_readable(hosts_allow_table);
    check_readable(hosts_deny_table);
    reload_conf();
    install_signals();
    unregister_program();

    if (inherited_socktype != SOCK_STREAM)
        start_udp();
    if (inherited_socktype != SOCK_DGRAM)
        start_tcp();
    if (!from_superserver)
        start_ipv6_transports(fixed_port, true, true);

    if (from_superserver)
        arm_idle_alarm(inherited_socktype);

    // A supervisor waiting for the daemon (mapferry.service) learns that both
    // transports are registered; without one this does nothing.
    sd_notify(0, "READY=1");

    daemon_pid = getpid();
    service_loop();
}
