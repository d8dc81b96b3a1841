#include "service_loop.h"

#include "log_msg.h"
#include "mapferry.h"
#include "mapferry_server.h"
#include "mapkeeper_conf.h"
#include "transport6.h"
#include "xfr_send.h"
#include "ypdb_cache.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int idle_timeout = 35;
int max_connections = 64;
volatile sig_atomic_t in_dispatch = 0;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned IDLE_SECONDS = 120;
// Descriptors kept free of connections: the cached map databases, and what
// the access check, the configuration, syslog, the portmapper client and a
// transfer served by the daemon itself open while a call runs.  Without
// them libwrap cannot read its tables and refuses good callers.
constexpr int FD_RESERVE = YPDB_CACHE_SIZE + 20;
// How long the listening socket is left alone when no connection can be
// accepted now, so that a caller waiting there does not make the loop spin.
constexpr int ACCEPT_BACKOFF_MS = 100;

int inherited_socktype = 0;
// The service sockets, UDP and listening TCP, over IPv4 and IPv6.
std::vector<int> udp_fds;
std::vector<int> listen_fds;

// Signals only raise these flags and poke the self-pipe; the service loop
// does the work, so no reload frees the rules under a running check and
// no child goes uncounted.
volatile sig_atomic_t got_chld = 0;
volatile sig_atomic_t got_hup = 0;
volatile sig_atomic_t got_term = 0;
volatile sig_atomic_t got_idle = 0;
int wake_pipe[2] = {-1, -1};

// One caller's connection, indexed by its descriptor.
struct connection {
    bool open = false;
    // When it was accepted or last brought a request: a connection that
    // brings none within idle_timeout, or the one that brought none for
    // longest when room is needed, is shut down.
    clock_type::time_point since;
    // The transfer child sending on it; the daemon neither reads from nor
    // shuts down such a connection.
    pid_t child = 0;
    ino_t ino = 0;
    // Shut down, waiting for the library to see the end and close it.
    bool closing = false;
    // Its caller does not read its replies: it is not served until its
    // socket can take another one, so that no reply blocks the daemon.
    bool output_blocked = false;
    // The daemon itself is writing a transfer's answer on it: the loop
    // writes more whenever it can take more, and reads no request from it
    // until the answer is out.
    bool sending = false;
};

std::vector<connection> conns;
int open_conns = 0;
// Each connection has buffers of its own in the library; after many have
// gone, their memory is handed back to the system rather than kept.
int conns_at_last_trim = 0;
constexpr int TRIM_AFTER = 16;
// Milliseconds of the steady clock until which accepting is paused.
long long accept_paused_until = 0;
// Answers the daemon is writing itself, and when their deadlines were last
// looked at.
int sending_conns = 0;
long long transfers_checked_at = 0;

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_type::now().time_since_epoch())
        .count();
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
}

void on_alarm(int)
{
    (void)std::signal(SIGALRM, on_alarm);
    if (in_dispatch) {
        alarm(IDLE_SECONDS);
        return;
    }
    got_idle = 1;
    wake();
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

bool is_listening(int fd)
{
    return std::find(listen_fds.begin(), listen_fds.end(), fd) != listen_fds.end();
}
bool is_service_socket(int fd)
{
    return is_listening(fd) || std::find(udp_fds.begin(), udp_fds.end(), fd) != udp_fds.end();
}

ino_t inode_of(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

connection *conn_of(int fd)
{
    if (fd < 0 || is_service_socket(fd) || static_cast<std::size_t>(fd) >= conns.size())
        return nullptr;
    return conns[fd].open ? &conns[fd] : nullptr;
}

// Connections the descriptor limit leaves room for.
int connection_limit()
{
    rlimit rl{};
    int room = max_connections;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        room = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) - FD_RESERVE;
    return std::max(1, std::min(max_connections, room));
}

void shut(connection &c, int fd)
{
    shutdown(fd, SHUT_RDWR);
    c.closing = true;
}

// Closes with a reset, dropping what is still queued: an answer cut short
// is of no use to its caller, who may not be reading and would otherwise
// see the end only after every byte before it.
void abort_connection(connection &c, int fd)
{
    const linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shut(c, fd);
}

// Takes in the connections the library accepted and forgets those it
// closed.  The listening socket is served first in a round, so a
// descriptor closed and accepted again in one round cannot go unseen.
void refresh_connections()
{
    const auto now = clock_type::now();
    std::vector<bool> registered(conns.size());
    for (int i = 0; i < svc_max_pollfd; ++i) {
        const int fd = svc_pollfd[i].fd;
        if (fd < 0 || is_service_socket(fd))
            continue;
        if (static_cast<std::size_t>(fd) >= conns.size()) {
            conns.resize(fd + 1);
            registered.resize(fd + 1);
        }
        registered[fd] = true;
        if (!conns[fd].open)
            conns[fd] = connection{true, now};
    }
    open_conns = 0;
    for (std::size_t fd = 0; fd < conns.size(); ++fd) {
        if (!registered[fd]) {
            if (conns[fd].sending) {
                xfr_send_end(static_cast<int>(fd), XFRSEND_DONE);
                --sending_conns;
            }
            conns[fd] = connection{};
        } else
            ++open_conns;
    }
    conns_at_last_trim = std::max(conns_at_last_trim, open_conns);
    if (open_conns + TRIM_AFTER <= conns_at_last_trim ||
        (open_conns == 0 && conns_at_last_trim > 0)) {
        malloc_trim(0);
        conns_at_last_trim = open_conns;
    }
}

void shut_idle_connections()
{
    const auto now = clock_type::now();
    const auto limit = std::chrono::seconds(idle_timeout);
    for (std::size_t fd = 0; fd < conns.size(); ++fd) {
        connection &c = conns[fd];
        if (c.open && !c.closing && c.child == 0 && !c.sending && now - c.since >= limit)
            shut(c, static_cast<int>(fd));
    }
}

// Makes room for a caller waiting to be accepted.  Returns whether it may
// be accepted in this round.
bool room_for_one_more()
{
    const int limit = connection_limit();
    if (open_conns < limit)
        return true;
    int closing = 0;
    int oldest = -1;
    for (std::size_t fd = 0; fd < conns.size(); ++fd) {
        const connection &c = conns[fd];
        if (!c.open)
            continue;
        if (c.closing) {
            ++closing;
        } else if (c.child == 0 && !c.sending && (oldest < 0 || c.since < conns[oldest].since)) {
            oldest = static_cast<int>(fd);
        }
    }
    if (open_conns - closing >= limit && oldest >= 0) {
        shut(conns[oldest], oldest);
        ++closing;
    }
    // The descriptors of shut connections are closed in the next round;
    // with none on its way out, every connection is a transfer's.
    if (closing == 0)
        accept_paused_until = now_ms() + ACCEPT_BACKOFF_MS;
    return false;
}

int registered_count()
{
    int n = 0;
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0)
            ++n;
    return n;
}

bool writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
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

void note_request(int fd)
{
    if (connection *c = conn_of(fd))
        c->since = clock_type::now();
}

void transfer_ended(pid_t pid, int status)
{
    for (std::size_t fd = 0; fd < conns.size(); ++fd) {
        connection &c = conns[fd];
        if (!c.open || c.child != pid)
            continue;
        c.child = 0;
        c.since = clock_type::now();
        const int conn_fd = static_cast<int>(fd);
        if (inode_of(conn_fd) != c.ino)
            return;
        // The child sent with a blocking descriptor, which it shares with
        // the daemon.
        const int flags = fcntl(conn_fd, F_GETFL);
        if (flags >= 0)
            fcntl(conn_fd, F_SETFL, flags | O_NONBLOCK);
        // A child that did not finish its answer leaves a caller waiting
        // for bytes that never come, unless the daemon lets go as well.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            abort_connection(c, conn_fd);
        return;
    }
}

void reap_children()
{
    pid_t pid;
    int status = 0;
    while ((pid = wait3(&status, WNOHANG, nullptr)) > 0) {
        --child_count;
        transfer_ended(pid, status);
    }
}

void idle_check()
{
    if (inherited_socktype == SOCK_DGRAM)
        std::exit(0);
    if (registered_count() > 1) {
        alarm(IDLE_SECONDS);
        return;
    }
    std::exit(0);
}

void handle_signals()
{
    if (got_term) {
        unregister_program();
        std::exit(0);
    }
    if (got_chld) {
        got_chld = 0;
        reap_children();
    }
    if (got_hup) {
        got_hup = 0;
        reload_conf();
        // The maps may have been rebuilt along with the rules.
        ypdb_flush();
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

// What to watch this round: the self-pipe, the service sockets unless
// accepting is paused, and every connection that is not a transfer
// child's, for input or, when its caller does not read, for room to
// write.
std::vector<pollfd> watch_list(bool &accepting)
{
    std::vector<pollfd> fds;
    fds.push_back({wake_pipe[0], POLLIN, 0});
    accepting = now_ms() >= accept_paused_until;
    for (int i = 0; i < svc_max_pollfd; ++i) {
        const int fd = svc_pollfd[i].fd;
        if (fd < 0)
            continue;
        if (is_listening(fd) && !accepting)
            continue;
        const connection *c = conn_of(fd);
        if (c != nullptr && c->child != 0)
            continue;
        const short events = c != nullptr && (c->output_blocked || c->sending) ? POLLOUT : POLLIN;
        fds.push_back({fd, events, 0});
    }
    return fds;
}

int poll_timeout_ms(bool accepting)
{
    if (!accepting) {
        const long long left = accept_paused_until - now_ms();
        return static_cast<int>(std::clamp<long long>(left, 1, ACCEPT_BACKOFF_MS));
    }
    // Idle connections and the deadlines of transfers are looked at once a
    // second.
    return open_conns > 0 ? 1000 : -1;
}

// Whether a ready descriptor is to be handed to the library now.
bool serve_now(const pollfd &p)
{
    connection *c = conn_of(p.fd);
    if (c == nullptr)
        return true;
    if (c->output_blocked) {
        if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return false;
        c->output_blocked = false;
        return (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    if ((p.revents & (POLLERR | POLLHUP)) == 0 && !writable(p.fd)) {
        c->output_blocked = true;
        return false;
    }
    return true;
}

void sending_ended(connection &c, int fd, xfr_send_result how)
{
    xfr_send_end(fd, how);
    c.sending = false;
    --sending_conns;
    c.since = clock_type::now();
    // xfr_send_end has reset a connection whose answer was cut short; the
    // library closes it once it reads the end.
    if (how == XFRSEND_CUT)
        c.closing = true;
}

void send_more(connection &c, int fd)
{
    const xfr_send_result how = xfr_send_step(fd);
    if (how != XFRSEND_MORE)
        sending_ended(c, fd, how);
}

// A transfer whose caller takes nothing never becomes writable: its
// deadline is looked at here.
void check_transfers()
{
    if (sending_conns == 0 || now_ms() - transfers_checked_at < 1000)
        return;
    transfers_checked_at = now_ms();
    for (std::size_t fd = 0; fd < conns.size(); ++fd)
        if (conns[fd].open && conns[fd].sending)
            send_more(conns[fd], static_cast<int>(fd));
}

void serve(std::vector<pollfd> &fds)
{
    // The listening sockets first: see refresh_connections.
    std::stable_partition(fds.begin(), fds.end(),
                          [](const pollfd &p) { return is_listening(p.fd); });
    for (const pollfd &p : fds) {
        if (p.revents == 0 || p.fd == wake_pipe[0])
            continue;
        if (is_listening(p.fd) && !room_for_one_more())
            continue;
        if (connection *c = conn_of(p.fd); c != nullptr && c->sending) {
            send_more(*c, p.fd);
            continue;
        }
        if (!serve_now(p))
            continue;
        const int before = registered_count();
        svc_getreq_common(p.fd);
        leave_if_transfer_child();
        // An accept that failed (the descriptor limit, or the system's) leaves
        // the caller waiting and the socket readable: give it a moment.
        if (is_listening(p.fd) && registered_count() == before)
            accept_paused_until = now_ms() + ACCEPT_BACKOFF_MS;
    }
}

}  // namespace

void note_service_socket(int fd, bool listening)
{
    // Neither an accept nor a datagram reply may wait: a caller that is
    // gone by the time it is accepted, or a full socket buffer, is not
    // worth a pause of everyone else.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    (listening ? listen_fds : udp_fds).push_back(fd);
}

void conn_sending_started(int fd)
{
    if (connection *c = conn_of(fd)) {
        c->sending = true;
        ++sending_conns;
        if (sending_conns == 1)
            transfers_checked_at = now_ms();
    }
}

void conn_transfer_started(pid_t child, int fd)
{
    if (connection *c = conn_of(fd)) {
        c->child = child;
        c->ino = inode_of(fd);
    }
}

void xfr_dispatch(svc_req *rqstp, SVCXPRT *transp)
{
    in_dispatch = 1;
    note_request(transp->xp_fd);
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
    // A transfer the daemon sent itself may have taken long.
    note_request(transp->xp_fd);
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

void arm_idle_alarm(int socktype)
{
    inherited_socktype = socktype;
    (void)std::signal(SIGALRM, on_alarm);
    alarm(IDLE_SECONDS);
}

// The RPC library's own loop cannot watch the self-pipe nor keep deadlines,
// hence this one (its messages keep the library loop's name).  It watches
// the library's whole poll set, so no descriptor number is out of reach.
void service_loop()
{
    xfr_send_init();
    if (!xfr_send_available())
        log_msg("%s: transfers over TCP are written by the RPC library and wait on their callers\n",
                progname.c_str());
    // The logger's connection is made now rather than at the first
    // message, so that the daemon's descriptors are the same before and
    // after its first reload.
    openlog(progname.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    for (;;) {
        handle_signals();
        refresh_connections();
        shut_idle_connections();
        check_transfers();
        bool accepting = true;
        std::vector<pollfd> fds = watch_list(accepting);
        const int ready =
            poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_timeout_ms(accepting));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "svc_run: - select failed: %m");
            log_msg("svc_run returned");
            std::exit(1);
        }
        if (ready == 0)
            continue;
        if (fds[0].revents != 0) {
            drain_wake_pipe();
            // A reload asked for before a call arrived applies to that call.
            handle_signals();
        }
        serve(fds);
        leave_if_transfer_child();
    }
}
