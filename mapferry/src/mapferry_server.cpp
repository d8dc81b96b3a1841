#include "mapferry_server.h"

#include "access.h"
#include "log_msg.h"
#include "service_loop.h"
#include "xfr_send.h"
#include "ypdb_cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

int transfer_timeout = 60;

namespace {

xfr_reply reply;
int map_fd = -1;
std::array<char, 65536> read_buf;

// The map as it was when opened: a transfer that does not end with exactly
// these bytes has sent a file that changed under it.
struct map_snapshot {
    off_t size = 0;
    timespec mtime{};
};
map_snapshot opened;
// Only a regular file has its bytes where a mapping can reach them; any
// other (a directory, say) is read through xfr_stream and fails there.
bool opened_regular = false;
off_t streamed = 0;

constexpr int MAX_CHILDREN = 20;

bool served_format(int f) { return f == 7 || f == 11; }
bool served_flavour(int f) { return f == 2 || f == 3; }

xfr_reply *answer(xfrstat st)
{
    reply.ok = FALSE;
    reply.status = st;
    return &reply;
}

bool is_stream(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

void debug_request(const xfr_request *req, svc_req *rqstp)
{
    const caller_info c = caller_of(rqstp);
    log_msg("ypproc_null() [From: %s:%d]\n", c.text_for_port, static_cast<int>(c.port));
    log_msg("\txfrdomain=%s\n", req->xfrdomain);
    log_msg("\txfrmap=%s\n", req->xfrmap);
    log_msg("\txfrmap_filename=%s\n", req->xfrmap_filename);
}

void debug_refusal(int access)
{
    if (debug_level == 0)
        return;
    log_msg(access == -1 ? "\t-> Ignored (not a valid domain)\n"
                         : "\t-> Ignored (not a valid source host)\n");
}

// A transfer child keeps only its own connection: a listening socket or
// another caller's connection held here would outlive the daemon, keep a
// restarted one from binding its port and hide every end of file from
// those callers.  The standard descriptors stay unless one is a service
// socket (a super-server start).
void keep_only(int own)
{
    int null_fd = -1;
    for (int i = 0; i < svc_max_pollfd; ++i) {
        const int fd = svc_pollfd[i].fd;
        if (fd < 0 || fd > 2 || fd == own)
            continue;
        if (null_fd < 0)
            null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0)
            dup2(null_fd, fd);
    }
    const unsigned first = 3;
    const unsigned self = own < 0 ? 0 : static_cast<unsigned>(own);
    if (self > first)
        close_range(first, self - 1, 0);
    close_range(self >= first ? self + 1 : first, ~0U, 0);
}

// A transfer child serves one request and leaves; a termination request
// sent to it must not withdraw the daemon's registration, and a reload
// sent to the whole program belongs to the daemon alone.
void become_transfer_child(int own)
{
    // Setting a standard disposition cannot fail.
    (void)std::signal(SIGTERM, SIG_DFL);
    (void)std::signal(SIGINT, SIG_DFL);
    (void)std::signal(SIGHUP, SIG_IGN);
    (void)std::signal(SIGALRM, SIG_DFL);
    (void)std::signal(SIGCHLD, SIG_DFL);
    ++served_in_child;
    // The answers the daemon itself was writing are not ours.
    xfr_send_forget();
    // The syslog connection is one of the descriptors to go; it is made
    // again at the first message.
    closelog();
    ypdb_abandon();
    keep_only(own);
    openlog(progname.c_str(), LOG_PID, LOG_DAEMON);
}

void split_process(int conn_fd)
{
    if (child_count < MAX_CHILDREN) {
        // No signal may run the daemon's handlers in the child before it
        // has its own dispositions.
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        const pid_t pid = fork();
        if (pid == 0)
            become_transfer_child(conn_fd);
        if (pid > 0) {
            ++child_count;
            served_in_child = 0;
            conn_transfer_started(pid, conn_fd);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (pid >= 0)
            return;
    }
    ++served_in_child;
}

bool changed_since_open()
{
    struct stat st {};
    return streamed != opened.size || fstat(map_fd, &st) != 0 || st.st_size != opened.size ||
           st.st_mtim.tv_sec != opened.mtime.tv_sec || st.st_mtim.tv_nsec != opened.mtime.tv_nsec;
}

bool open_map(const std::string &path)
{
    map_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (map_fd < 0)
        return false;
    struct stat st {};
    opened_regular = fstat(map_fd, &st) == 0 && S_ISREG(st.st_mode);
    if (opened_regular)
        opened = {st.st_size, st.st_mtim};
    streamed = 0;
    return true;
}

xfr_reply *stream_error(xfr_reply *rep, const char *why)
{
    rep->ok = FALSE;
    rep->status = XFRSTAT_READERR;
    log_msg("read error: %s", why);
    return rep;
}

// Over TCP the answer is written by the process that serves it without
// waiting on the caller.  A child writes it to the end and leaves, with a
// status that tells the daemon whether the caller got it all; the daemon
// writes it from its service loop, a piece whenever the connection can
// take one, and answers everyone else in between.
xfr_reply *send_on_connection(SVCXPRT *transp)
{
    const int conn_fd = transp->xp_fd;
    const int fd = map_fd;
    map_fd = -1;
    if (!xfr_send_begin(conn_fd, xfr_call_xid(transp), fd))
        return answer(XFRSTAT_READERR);
    if (getpid() == daemon_pid) {
        conn_sending_started(conn_fd);
        return nullptr;
    }
    const xfr_send_result how = xfr_send_all(conn_fd);
    xfr_send_end(conn_fd, how);
    if (how == XFRSEND_CUT)
        std::exit(1);
    return nullptr;
}

// A name as xdr_string reads it, except that one holding a NUL is refused:
// cut at the NUL it would name another map or domain than the one sent.
bool_t xdr_name(XDR *xdrs, char **name)
{
    if (xdrs->x_op != XDR_DECODE)
        return xdr_string(xdrs, name, XFR_NAME_MAX);
    u_int size = 0;
    if (!xdr_u_int(xdrs, &size) || size > XFR_NAME_MAX)
        return FALSE;
    if (*name == nullptr) {
        // Zero-filled, as the library allocates, so that freeing a name
        // whose bytes did not arrive still finds its end.
        *name = static_cast<char *>(std::calloc(size + 1, 1));
        if (*name == nullptr)
            return FALSE;
    }
    if (!xdr_opaque(xdrs, *name, size))
        return FALSE;
    (*name)[size] = '\0';
    return std::memchr(*name, '\0', size) == nullptr;
}

}  // namespace

bool_t xdr_xfr_request(XDR *xdrs, xfr_request *req)
{
    return xdr_name(xdrs, &req->xfrmap) && xdr_name(xdrs, &req->xfrdomain) &&
           xdr_name(xdrs, &req->xfrmap_filename) && xdr_enum(xdrs, &req->xfrdb_format) &&
           xdr_enum(xdrs, &req->xfrdb_flavour);
}

bool_t xdr_xfr_reply(XDR *xdrs, xfr_reply *rep)
{
    if (!xdr_bool(xdrs, &rep->ok))
        return FALSE;
    switch (rep->ok) {
    case TRUE:
        return xdr_bytes(xdrs, &rep->block.block_val, &rep->block.block_len, ~0u);
    case FALSE:
        return xdr_enum(xdrs, &rep->status);
    default:
        return FALSE;
    }
}

std::string_view file_map_name(std::string_view filename)
{
    for (std::string_view suffix : {".db", ".dir", ".pag"}) {
        if (filename.size() > suffix.size() && filename.ends_with(suffix))
            return filename.substr(0, filename.size() - suffix.size());
    }
    return filename;
}

bool_t xfr_stream(XDR *xdrs, xfr_reply *rep)
{
    constexpr const char *changed = "map file changed during the transfer";
    for (;;) {
        const ssize_t got = read(map_fd, read_buf.data(), XFR_BLOCK_MAX);
        if (got < 0) {
            stream_error(rep, std::strerror(errno));
        } else if ((streamed += got) > opened.size) {
            stream_error(rep, changed);
        } else {
            rep->ok = TRUE;
            rep->block.block_val = read_buf.data();
            rep->block.block_len = static_cast<u_int>(got);
        }
        if (!xdr_xfr_reply(xdrs, rep))
            return FALSE;
        if (!rep->ok)
            return TRUE;
        if (got != static_cast<ssize_t>(XFR_BLOCK_MAX))
            break;
    }
    if (changed_since_open())
        return xdr_xfr_reply(xdrs, stream_error(rep, changed));
    rep->ok = FALSE;
    rep->status = XFRSTAT_DONE;
    return xdr_xfr_reply(xdrs, rep);
}

xfr_reply *xfr_fetch(xfr_request *req, svc_req *rqstp)
{
    if (debug_level != 0)
        debug_request(req, rqstp);
    answer(XFRSTAT_REFUSED);

    const int verdict = check_access(rqstp, req->xfrmap, req->xfrdomain);
    if (verdict <= 0) {
        debug_refusal(verdict);
        return access_answered() ? nullptr : &reply;
    }
    if (!served_format(req->xfrdb_format))
        return answer(XFRSTAT_FORMAT);
    if (!served_flavour(req->xfrdb_flavour))
        return answer(XFRSTAT_FLAVOUR);

    const std::string_view map(req->xfrmap);
    const std::string_view file(req->xfrmap_filename);
    if (file.find('/') != std::string_view::npos)
        return answer(XFRSTAT_BADNAME);
    if (!file.starts_with(map))
        return &reply;

    // The rules and the YP_SECURE marker must hold for the file that is sent,
    // not only for the map named in the request: a short map name would
    // otherwise unlock every file that begins with it.
    if (file != map) {
        const std::string own_map(file_map_name(file));
        const int own =
            check_access_db(rqstp, own_map.c_str(), req->xfrdomain, req->xfrmap_filename);
        if (own <= 0) {
            debug_refusal(own);
            return access_answered() ? nullptr : &reply;
        }
    }

    if (std::strlen(req->xfrdomain) + file.size() > 4092) {
        log_msg("Buffer overflow! [%s|%d]\n", "mapferry_server", 188);
        return answer(XFRSTAT_BADNAME);
    }
    const std::string path = std::string(req->xfrdomain) + "/" + req->xfrmap_filename;
    // The daemon's effective rights decide, as they do for the open below:
    // access() would ask for the real user's, without the capability to
    // read maps that a daemon of its own user holds.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
        return answer(XFRSTAT_NOACCESS);

    const int conn_fd = rqstp->rq_xprt->xp_fd;
    const bool stream = is_stream(conn_fd);
    if (debug_level == 0) {
        split_process(conn_fd);
        if (served_in_child == 0)
            return nullptr;
    }

    if (!open_map(path))
        return answer(XFRSTAT_READERR);
    if (stream && opened_regular && xfr_send_available())
        return send_on_connection(rqstp->rq_xprt);
    // Over UDP the whole answer is one datagram of the library's.
    const bool sent = svc_sendreply(rqstp->rq_xprt, reinterpret_cast<xdrproc_t>(xfr_stream),
                                    reinterpret_cast<char *>(&reply));
    close(map_fd);
    map_fd = -1;
    // A caller that went away must see the connection end: in the daemon
    // the library closes a dead connection once this call returns; a
    // child's exit status tells the daemon to let go of its copy.
    if (stream && (!sent || SVC_STAT(rqstp->rq_xprt) == XPRT_DIED)) {
        const linger lg{1, 0};
        setsockopt(conn_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        shutdown(conn_fd, SHUT_RDWR);
        if (getpid() != daemon_pid)
            std::exit(1);
    }
    return nullptr;
}
