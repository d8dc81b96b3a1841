#include "mapferry_server.h"

#include "access.h"
#include "log_msg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

volatile sig_atomic_t sending_fd = -1;

namespace {

xfr_reply reply;
int map_fd = -1;
std::array<char, 65536> read_buf;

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
    sockaddr_in sin{};
    const netbuf *nb = svc_getrpccaller(rqstp->rq_xprt);
    if (nb != nullptr && nb->buf != nullptr && nb->len >= sizeof sin)
        std::memcpy(&sin, nb->buf, sizeof sin);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted);
    log_msg("ypproc_null() [From: %s:%d]\n", dotted, static_cast<int>(ntohs(sin.sin_port)));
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

// A transfer child serves one request and leaves; a termination request
// sent to it must not withdraw the daemon's registration.
void become_transfer_child()
{
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGALRM, SIG_DFL);
    ++served_in_child;
}

void split_process()
{
    if (child_count < MAX_CHILDREN) {
        const pid_t pid = fork();
        if (pid > 0) {
            ++child_count;
            served_in_child = 0;
            return;
        }
        if (pid == 0) {
            become_transfer_child();
            return;
        }
    }
    ++served_in_child;
}

}  // namespace

bool_t xdr_xfr_request(XDR *xdrs, xfr_request *req)
{
    return xdr_string(xdrs, &req->xfrmap, XFR_NAME_MAX) &&
           xdr_string(xdrs, &req->xfrdomain, XFR_NAME_MAX) &&
           xdr_string(xdrs, &req->xfrmap_filename, XFR_NAME_MAX) &&
           xdr_enum(xdrs, &req->xfrdb_format) && xdr_enum(xdrs, &req->xfrdb_flavour);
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
    for (;;) {
        const ssize_t got = read(map_fd, read_buf.data(), XFR_BLOCK_MAX);
        if (got < 0) {
            rep->ok = FALSE;
            rep->status = XFRSTAT_READERR;
            log_msg("read error: %s", std::strerror(errno));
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

    if (debug_level == 0) {
        split_process();
        if (served_in_child == 0)
            return nullptr;
    }

    map_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (map_fd < 0)
        return answer(XFRSTAT_READERR);
    const bool in_daemon = getpid() == daemon_pid && is_stream(rqstp->rq_xprt->xp_fd);
    if (in_daemon)
        sending_fd = rqstp->rq_xprt->xp_fd;
    svc_sendreply(rqstp->rq_xprt, reinterpret_cast<xdrproc_t>(xfr_stream),
                  reinterpret_cast<char *>(&reply));
    sending_fd = -1;
    close(map_fd);
    map_fd = -1;
    return nullptr;
}
