// mapferry: serves whole map database files to slave directory servers
// over ONC RPC, one transfer child per request.

#include "mapferry.h"
#include "log_msg.h"
#include "mapferry_server.h"
#include "mapkeeper_conf.h"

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
constexpr unsigned IDLE_SECONDS = 120;

std::string db_path = "/var/yp";
int fixed_port = -1;
int from_superserver = 0;
int inherited_socktype = 0;
volatile sig_atomic_t in_dispatch = 0;
int fdtable_size = 0;

// Signals only raise these flags and poke the self-pipe; the service loop
// does the work, so no reload frees the rules under a running check and
// no child goes uncounted.
volatile sig_atomic_t got_chld = 0;
volatile sig_atomic_t got_hup = 0;
volatile sig_atomic_t got_term = 0;
volatile sig_atomic_t got_idle = 0;
int wake_pipe[2] = {-1, -1};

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

void wake()
{
    const int saved = errno;
    const char c = 0;
    [[maybe_unused]] ssize_t n = write(wake_pipe[1], &c, 1);
    errno = saved;
}

void on_chld(int)
{
    got_chld = 1;
    wake();
}
void on_hup(int)
{
    got_hup = 1;
    wake();
}
void on_term(int)
{
    got_term = 1;
    wake();
    if (sending_fd >= 0)
        shutdown(sending_fd, SHUT_RDWR);
}

void on_alarm(int)
{
    std::signal(SIGALRM, on_alarm);
    if (in_dispatch) {
        alarm(IDLE_SECONDS);
        return;
    }
    got_idle = 1;
    wake();
}

void parse_options(int argc, char **argv)
{
    enum { OPT_DEBUG = 256, OPT_VERSION };
    static const option longopts[] = {{"path", required_argument, nullptr, 'd'},
                                      {"dir", required_argument, nullptr, 'd'},
                                      {"port", required_argument, nullptr, 'p'},
                                      {"debug", no_argument, nullptr, OPT_DEBUG},
                                      {"version", no_argument, nullptr, OPT_VERSION},
                                      {"usage", no_argument, nullptr, 'u'},
                                      {"help", no_argument, nullptr, 'h'},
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
            fixed_port = std::atoi(optarg);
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
    if (ss.ss_family != AF_INET || getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0)
        std::exit(1);
    from_superserver = 1;
    inherited_socktype = type;
}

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

void install(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags |= SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void install_signals()
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_msg("%s: pipe: %s\n", progname.c_str(), std::strerror(errno));
        std::exit(1);
    }
    install(SIGPIPE, SIG_IGN);
    install(SIGCHLD, on_chld);
    install(SIGTERM, on_term);
    install(SIGINT, on_term);
    install(SIGHUP, on_hup);
}

sockaddr_in any_address(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

void xfr_dispatch(svc_req *rqstp, SVCXPRT *transp);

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
    if (!svc_register(transp, MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, xfr_dispatch,
                      IPPROTO_UDP)) {
        log_msg("unable to register (MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, udp).");
        std::exit(1);
    }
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
    SVCXPRT *transp = svctcp_create(sock, 0, 0);
    if (transp == nullptr) {
        log_msg("%s: cannot create tcp service\n", progname.c_str());
        std::exit(1);
    }
    if (!svc_register(transp, MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, xfr_dispatch,
                      IPPROTO_TCP)) {
        log_msg("%s: unable to register (MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, tcp)\n",
                progname.c_str());
        std::exit(1);
    }
}

void leave_if_transfer_child()
{
    if (served_in_child != 0 && getpid() != daemon_pid)
        std::exit(0);
}

void fetch(svc_req *rqstp, SVCXPRT *transp)
{
    xfr_request req{};
    if (!svc_getargs(transp, reinterpret_cast<xdrproc_t>(xdr_xfr_request),
                     reinterpret_cast<char *>(&req))) {
        svcerr_decode(transp);
        // Strings decoded before the failure would otherwise be lost.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_xfr_request), reinterpret_cast<char *>(&req));
        return;
    }
    xfr_reply *rep = xfr_fetch(&req, rqstp);
    if (rep != nullptr && !svc_sendreply(transp, reinterpret_cast<xdrproc_t>(xdr_xfr_reply),
                                         reinterpret_cast<char *>(rep)))
        svcerr_systemerr(transp);
    if (!svc_freeargs(transp, reinterpret_cast<xdrproc_t>(xdr_xfr_request),
                      reinterpret_cast<char *>(&req))) {
        syslog(LOG_ERR, "unable to free arguments");
        std::exit(1);
    }
}

void xfr_dispatch(svc_req *rqstp, SVCXPRT *transp)
{
    in_dispatch = 1;
    switch (rqstp->rq_proc) {
    case XFRPROC_NULL:
        svc_sendreply(transp, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)),
                      nullptr);
        break;
    case XFRPROC_FETCH:
        fetch(rqstp, transp);
        break;
    default:
        svcerr_noproc(transp);
        break;
    }
    in_dispatch = 0;
    // A child has served its one request: it must not go on to serve other
    // descriptors that were ready in the same round, which belong to the daemon.
    leave_if_transfer_child();
}

void reap_children()
{
    pid_t pid;
    while ((pid = wait3(nullptr, WNOHANG, nullptr)) > 0)
        --child_count;
}

void idle_check()
{
    if (inherited_socktype == SOCK_DGRAM)
        std::exit(0);
    if (fdtable_size == 0)
        fdtable_size = _rpc_dtablesize();
    int open_fds = 0;
    for (int fd = 0; fd < fdtable_size && fd < FD_SETSIZE; ++fd)
        if (FD_ISSET(fd, &svc_fdset))
            ++open_fds;
    if (open_fds > 1) {
        alarm(IDLE_SECONDS);
        return;
    }
    std::exit(0);
}

void handle_signals()
{
    if (got_term) {
        pmap_unset(MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS);
        std::exit(0);
    }
    if (got_chld) {
        got_chld = 0;
        reap_children();
    }
    if (got_hup) {
        got_hup = 0;
        reload_conf();
    }
    if (got_idle) {
        got_idle = 0;
        idle_check();
    }
}

void drain_wake_pipe()
{
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

// The RPC library's own loop cannot watch the self-pipe, hence this one
// (its messages keep the library loop's name).
[[noreturn]] void service_loop()
{
    for (;;) {
        handle_signals();
        fd_set readfds = svc_fdset;
        FD_SET(wake_pipe[0], &readfds);
        const int nfds = std::max(_rpc_dtablesize(), wake_pipe[0] + 1);
        int ready = select(std::min(nfds, FD_SETSIZE), &readfds, nullptr, nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "svc_run: - select failed: %m");
            log_msg("svc_run returned");
            std::exit(1);
        }
        if (ready == 0)
            continue;
        if (FD_ISSET(wake_pipe[0], &readfds)) {
            drain_wake_pipe();
            FD_CLR(wake_pipe[0], &readfds);
            --ready;
            // A reload asked for before a call arrived applies to that call.
            handle_signals();
        }
        if (ready > 0)
            svc_getreqset(&readfds);
        leave_if_transfer_child();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *slash = std::strrchr(argv[0], '/');
    progname = slash != nullptr ? slash + 1 : argv[0];
    openlog(progname.c_str(), LOG_PID, LOG_DAEMON);

    parse_options(argc, argv);
    inspect_descriptor0();

    if (debug_level != 0) {
        log_msg("[Welcome to the Quillon mapferry Daemon, version %s]\n", VERSION);
    } else if (!from_superserver) {
        detach();
    }

    if (chdir(db_path.c_str()) != 0) {
        const int err = errno;
        log_msg("%s: chdir: %s%s\n", progname.c_str(), std::strerror(err), needs(err, NEEDS_READ));
        std::exit(1);
    }

    check_readable((std::string(CONF_DIR) + "/mapkeeper.conf").c_str());
    check_readable(hosts_allow_table);
    check_readable(hosts_deny_table);
    reload_conf();
    install_signals();
    pmap_unset(MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS);

    if (inherited_socktype != SOCK_STREAM)
        start_udp();
    if (inherited_socktype != SOCK_DGRAM)
        start_tcp();

    if (from_superserver) {
        std::signal(SIGALRM, on_alarm);
        alarm(IDLE_SECONDS);
    }

    daemon_pid = getpid();
    service_loop();
}
