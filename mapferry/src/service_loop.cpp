#include "service_loop.h"

#include "log_msg.h"
#include "mapferry.h"
#include "mapferry_server.h"
#include "mapkeeper_conf.h"

#include <fcntl.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc_com.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

volatile sig_atomic_t in_dispatch = 0;

namespace {

constexpr unsigned IDLE_SECONDS = 120;

int inherited_socktype = 0;
int fdtable_size = 0;

// Signals only raise these flags and poke the self-pipe; the service loop
// does the work, so no reload frees the rules under a running check and
// no child goes uncounted.
volatile sig_atomic_t got_chld = 0;
volatile sig_atomic_t got_hup = 0;
volatile sig_atomic_t got_term = 0;
volatile sig_atomic_t got_idle = 0;
int wake_pipe[2] = {-1, -1};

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

void install(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags |= SA_RESTART;
    sigaction(sig, &sa, nullptr);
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

}  // namespace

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
    std::signal(SIGALRM, on_alarm);
    alarm(IDLE_SECONDS);
}

// The RPC library's own loop cannot watch the self-pipe, hence this one
// (its messages keep the library loop's name).
void service_loop()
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
