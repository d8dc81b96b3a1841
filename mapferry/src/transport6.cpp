#include "transport6.h"

#include "log_msg.h"
#include "mapferry.h"
#include "service_loop.h"

#include <netconfig.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpcb_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct netconfig_free {
    void operator()(netconfig *nc) const { freenetconfigent(nc); }
};
using netconfig_ptr = std::unique_ptr<netconfig, netconfig_free>;

// The entry of /etc/netconfig for a netid: the library's registrations
// and transports are made per netid.
netconfig_ptr netconfig_of(const char *netid) { return netconfig_ptr(getnetconfigent(netid)); }

// Closes the socket unless released to a transport.
class socket_fd {
public:
    explicit socket_fd(int fd) : fd_(fd) {}
    socket_fd(const socket_fd &) = delete;
    socket_fd &operator=(const socket_fd &) = delete;
    ~socket_fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// An IPv6-only socket, bound to `port` when it is 0 or above (a stream
// socket listening then, since the library listens only on sockets it
// bound itself); -1 leaves binding to the library.  Returns -1 with errno
// set on failure.
int ipv6_socket(int type, int port)
{
    socket_fd sock(socket(AF_INET6, type, 0));
    if (sock.get() < 0)
        return -1;
    const int on = 1;
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return -1;
    if (port < 0)
        return sock.release();
    // A restart must not wait for old connections to leave TIME_WAIT.
    if (type == SOCK_STREAM)
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&sin6), sizeof sin6) != 0)
        return -1;
    if (type == SOCK_STREAM && listen(sock.get(), SOMAXCONN) != 0)
        return -1;
    return sock.release();
}

// Registers a transport for a netid; on failure the transport is gone.
bool register_netid(SVCXPRT *transp, const netconfig *nconf)
{
    if (svc_reg(transp, MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, xfr_dispatch, nconf))
        return true;
    log_msg("unable to register (MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, %s).",
            nconf->nc_netid);
    return false;
}

// Returns false when the system has no IPv6 at all, so that the other
// transport is not tried.
bool start_one(const char *netid, int type, int port)
{
    const netconfig_ptr nconf = netconfig_of(netid);
    if (!nconf) {
        log_msg("%s: no %s in /etc/netconfig: not served\n", progname.c_str(), netid);
        return true;
    }
    socket_fd sock(ipv6_socket(type, port));
    if (sock.get() < 0) {
        const int err = errno;
        if (err == EAFNOSUPPORT) {
            log_msg("%s: no IPv6 (%s): serving IPv4 only\n", progname.c_str(), std::strerror(err));
            return false;
        }
        log_msg("%s: can not bind %s: %s: not served\n", progname.c_str(), netid,
                std::strerror(err));
        return true;
    }
    const bool stream = type == SOCK_STREAM;
    // The buffer sizes of the IPv4 transports: UDP's answer fits one
    // datagram of the library's size, TCP takes the library's defaults.
    const u_int size = stream ? 0 : UDPMSGSIZE;
    SVCXPRT *transp = svc_tli_create(sock.get(), nconf.get(), nullptr, size, size);
    if (transp == nullptr) {
        log_msg("cannot create %s service.", netid);
        return true;
    }
    sock.release();
    if (!register_netid(transp, nconf.get())) {
        svc_destroy(transp);
        return true;
    }
    note_service_socket(transp->xp_fd, stream);
    return true;
}

}  // namespace

void unregister_program()
{
    pmap_unset(MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS);
    for (const char *netid : {"udp6", "tcp6"}) {
        if (const netconfig_ptr nconf = netconfig_of(netid))
            rpcb_unset(MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, nconf.get());
    }
}

void start_ipv6_transports(int fixed_port, bool udp, bool tcp)
{
    if (udp && !start_one("udp6", SOCK_DGRAM, fixed_port > 0 ? fixed_port : -1))
        return;
    if (tcp)
        start_one("tcp6", SOCK_STREAM, fixed_port >= 0 ? fixed_port : -1);
}

void register_inherited_ipv6(SVCXPRT *transp, bool stream)
{
    if (const netconfig_ptr nconf = netconfig_of(stream ? "tcp6" : "udp6"))
        register_netid(transp, nconf.get());
}
