// mapferry-fetch: fetches one map file from a mapferry server and writes it
// to a file as the reply arrives, one unit at a time.

#include "mapferry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netconfig.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpcb_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The largest receive buffer the library gives a connection: a map arrives
// in as few reads as it can.
constexpr u_int RECV_BUFFER = 256 * 1024;

// The four pointers at the end refer into argv, and parse sets them before it returns; a wrong
// count of operands ends the program there.
struct options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: ask the portmapper
    bool udp = false;
    int source_port = -1;  // -1: any unprivileged port; 0: a privileged port
    std::string local;     // local address to send from, when given
    bool unix_auth = false;
    int format = 7;
    int flavour = 2;
    // With -P the same arguments go to whatever procedure number is given, and the reply is still
    // decoded as a transfer.
    rpcproc_t proc = XFRPROC_FETCH;
    int timeout = 25;
    bool verbose = false;
    const char *domain = nullptr;
    const char *map = nullptr;
    const char *file = nullptr;
    const char *out = nullptr;
};

// Handed to the RPC library as the result object of the call, so it carries input for the decoder
// (fd, verbose) as well as what the decoder found. The status stays -1 until the closing unit of a
// reply has been read.
struct fetch_state {
    int fd = -1;
    bool verbose = false;
    unsigned long long bytes = 0;
    unsigned blocks = 0;
    int status = -1;
    // The library reports a FALSE from the decoder as an RPC failure whatever its cause; this flag
    // lets main tell a failed write from a bad reply.
    bool write_failed = false;
    std::array<char, XFR_BLOCK_MAX + 1> buf{};
};

[[noreturn]] void usage()
{
    std::fprintf(
        stderr,
        "usage: mapferry-fetch [-t|-u] [-H host] [-p port] [-s srcport | -r] [-l addr] [-a]\n"
        "                      [-f format] [-F flavour] [-P proc] [-T seconds] [-v]\n"
        "                      domain map filename outfile\n");
    std::exit(1);
}

// A whole decimal number (negative ones too: the tests send odd values on
// purpose); anything else is a usage error.
int number(const char *text)
{
    // errno is cleared first because strtol sets it on overflow but does not reset it on success.
    // "12x" fails because end stops at the x, an empty text because end never moves, and
    // 4294967296 because it is above INT32_MAX even where long is wide enough to hold it.
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        usage();
    return static_cast<int>(n);
}

const char *status_name(int st)
{
    switch (st) {
    case XFRSTAT_REFUSED:
        return "refused";
    case XFRSTAT_BADNAME:
        return "bad name";
    case XFRSTAT_NOACCESS:
        return "no access";
    case XFRSTAT_READERR:
        return "read error";
    case XFRSTAT_DONE:
        return "done";
    case XFRSTAT_FLAVOUR:
        return "unsupported flavour";
    case XFRSTAT_FORMAT:
        return "unsupported format";
    default:
        return "unknown status";
    }
}

// The request record, written out field by field in wire order.
bool_t xdr_request_out(XDR *xdrs, xfr_request *req)
{
    // The bounds are 1000 above XFR_NAME_MAX, so a name that is too long for the protocol still
    // goes out and is left for the server to judge. The map comes before the domain on the wire,
    // unlike on the command line.
    return xdr_string(xdrs, &req->xfrmap, XFR_NAME_MAX + 1000) &&
           xdr_string(xdrs, &req->xfrdomain, XFR_NAME_MAX + 1000) &&
           xdr_string(xdrs, &req->xfrmap_filename, XFR_NAME_MAX + 1000) &&
           xdr_int(xdrs, &req->xfrdb_format) && xdr_int(xdrs, &req->xfrdb_flavour);
}

// Decodes the reply units as they come off the transport and writes each
// block out at once, so that no more than one block is ever held.
bool_t xdr_fetch_stream(XDR *xdrs, fetch_state *st)
{
    // Each unit opens with a boolean: TRUE is followed by a counted block, FALSE by the status
    // that ends the reply. Blocks of 5 and 3 bytes followed by a status leave blocks at 2 and
    // bytes at 8. TRUE is returned only once a status has been read, so a reply that breaks off
    // counts as a failure.
    for (;;) {
        bool_t ok;
        if (!xdr_bool(xdrs, &ok))
            return FALSE;
        if (!ok) {
            enum_t status;
            if (!xdr_enum(xdrs, &status))
                return FALSE;
            st->status = status;
            if (st->verbose)
                std::printf("status %d\n", status);
            return TRUE;
        }
        u_int len;
        // The length comes from the wire and must be checked before xdr_opaque fills buf with that
        // many bytes.
        if (!xdr_u_int(xdrs, &len) || len > XFR_BLOCK_MAX)
            return FALSE;
        if (!xdr_opaque(xdrs, st->buf.data(), len))
            return FALSE;
        if (st->verbose)
            std::printf("block %u\n", len);
        ++st->blocks;
        st->bytes += len;
        // A write may take less than it was offered: if 4 of 10 bytes are taken, the next round
        // offers the 6 that start at offset 4. An interrupted write is repeated from the same
        // offset, and an empty block writes nothing.
        for (u_int done = 0; done < len;) {
            const ssize_t n = write(st->fd, st->buf.data() + done, len - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                st->write_failed = true;
                return FALSE;
            }
            done += static_cast<u_int>(n);
        }
    }
}

options parse(int argc, char **argv)
{
    options o;
    int c;
    // Options are applied in order, so the last of -t and -u decides, as does the last of -s and
    // -r; -r is the same as -s 0.
    while ((c = getopt(argc, argv, "tuH:p:s:l:raf:F:P:T:v")) != -1) {
        switch (c) {
        case 't':
            o.udp = false;
            break;
        case 'u':
            o.udp = true;
            break;
        case 'H':
            o.host = optarg;
            break;
        case 'p':
            o.port = number(optarg);
            break;
        case 's':
            o.source_port = number(optarg);
            break;
        case 'l':
            o.local = optarg;
            break;
        case 'r':
            o.source_port = 0;
            break;
        case 'a':
            o.unix_auth = true;
            break;
        case 'f':
            o.format = number(optarg);
            break;
        case 'F':
            o.flavour = number(optarg);
            break;
        case 'P':
            o.proc = static_cast<rpcproc_t>(number(optarg));
            break;
        case 'T':
            o.timeout = number(optarg);
            break;
        case 'v':
            o.verbose = true;
            break;
        default:
            usage();
        }
    }
    // getopt leaves optind at the first operand, and exactly four must remain.
    if (argc - optind != 4)
        usage();
    o.domain = argv[optind];
    o.map = argv[optind + 1];
    o.file = argv[optind + 2];
    o.out = argv[optind + 3];
    return o;
}

// A numeric IPv4 or IPv6 address; an IPv6 one may name its interface
// ("fe80::1%eth0").
struct address {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
    void set_port(int port)
    {
        const auto p = htons(static_cast<uint16_t>(port));
        if (family() == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = p;
        else
            reinterpret_cast<sockaddr_in *>(&ss)->sin_port = p;
    }
    sockaddr *sa() { return reinterpret_cast<sockaddr *>(&ss); }
};

address numeric_address(const std::string &text)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        std::fprintf(stderr, "mapferry-fetch: %s: not an IPv4 or IPv6 address\n", text.c_str());
        std::exit(1);
    }
    address a;
    std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
    a.len = res->ai_addrlen;
    freeaddrinfo(res);
    return a;
}

// The netid of the transport to the server: its family and -t or -u.
const char *netid_of(const options &o, const address &server)
{
    if (server.family() == AF_INET6)
        return o.udp ? "udp6" : "tcp6";
    return o.udp ? "udp" : "tcp";
}

int bound_socket(const options &o, const address &server)
{
    const int sock = socket(server.family(), o.udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (sock < 0) {
        std::perror("mapferry-fetch: socket");
        std::exit(1);
    }
    address local;
    local.ss.ss_family = static_cast<sa_family_t>(server.family());
    local.len = server.len;
    if (!o.local.empty()) {
        local = numeric_address(o.local);
        if (local.family() != server.family()) {
            std::fprintf(stderr, "mapferry-fetch: %s: not of the server's address family\n",
                         o.local.c_str());
            std::exit(1);
        }
    }
    if (o.source_port == 0) {
        if (bindresvport_sa(sock, local.sa()) != 0) {
            std::perror("mapferry-fetch: bindresvport");
            std::exit(1);
        }
    } else {
        // Bound here so that the library does not pick a privileged port itself.
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        local.set_port(std::max(o.source_port, 0));
        if (bind(sock, local.sa(), local.len) != 0) {
            std::perror("mapferry-fetch: bind");
            std::exit(1);
        }
    }
    return sock;
}

// The server's port from its portmapper: over IPv4 from the portmapper
// protocol's table of udp and tcp, over IPv6 from rpcbind's entry for
// udp6 or tcp6.
int registered_port(const options &o, address &server, const netconfig *nconf)
{
    const int proto = o.udp ? IPPROTO_UDP : IPPROTO_TCP;
    if (server.family() == AF_INET)
        return pmap_getport(reinterpret_cast<sockaddr_in *>(&server.ss), MAPFERRY_FREEBSD_PROG,
                            MAPFERRY_FREEBSD_VERS, proto);
    sockaddr_in6 found{};
    netbuf nb{sizeof found, sizeof found, &found};
    if (!rpcb_getaddr(MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS, nconf, &nb, o.host.c_str()) ||
        found.sin6_family != AF_INET6)
        return 0;
    return ntohs(found.sin6_port);
}

CLIENT *connect_server(const options &o, address &server)
{
    netconfig *nconf = getnetconfigent(netid_of(o, server));
    if (nconf == nullptr) {
        std::fprintf(stderr, "mapferry-fetch: no %s in /etc/netconfig\n", netid_of(o, server));
        std::exit(1);
    }
    if (o.port == 0) {
        const int port = registered_port(o, server, nconf);
        if (port == 0) {
            clnt_pcreateerror("mapferry-fetch");
            std::exit(1);
        }
        server.set_port(port);
    } else {
        server.set_port(o.port);
    }
    const int sock = bound_socket(o, server);
    if (!o.udp && connect(sock, server.sa(), server.len) != 0) {
        std::perror("mapferry-fetch: connect");
        std::exit(1);
    }
    netbuf svcaddr{server.len, server.len, &server.ss};
    // The buffer sizes of the library's UDP client, and a reply as large as
    // a datagram may be; over TCP the library's default send buffer and the
    // largest receive buffer.
    CLIENT *cl =
        clnt_tli_create(sock, nconf, &svcaddr, MAPFERRY_FREEBSD_PROG, MAPFERRY_FREEBSD_VERS,
                        o.udp ? UDPMSGSIZE : 0, o.udp ? 65000 : RECV_BUFFER);
    freenetconfigent(nconf);
    if (cl != nullptr && o.udp) {
        timeval retry{2, 0};
        clnt_control(cl, CLSET_RETRY_TIMEOUT, reinterpret_cast<char *>(&retry));
    }
    if (cl == nullptr) {
        clnt_pcreateerror("mapferry-fetch");
        std::exit(1);
    }
    if (o.unix_auth) {
        auth_destroy(cl->cl_auth);
        cl->cl_auth = authunix_create_default();
    }
    return cl;
}

}  // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    address server = numeric_address(o.host);

    fetch_state st;
    st.verbose = o.verbose;
    const bool to_stdout = std::strcmp(o.out, "-") == 0;
    st.fd = to_stdout ? 1 : open(o.out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (st.fd < 0) {
        std::fprintf(stderr, "mapferry-fetch: %s: %s\n", o.out, std::strerror(errno));
        return 1;
    }

    CLIENT *cl = connect_server(o, server);
    xfr_request req{const_cast<char *>(o.map), const_cast<char *>(o.domain),
                    const_cast<char *>(o.file), o.format, o.flavour};
    timeval total{o.timeout, 0};
    const clnt_stat rc = clnt_call(
        cl, o.proc, reinterpret_cast<xdrproc_t>(xdr_request_out), reinterpret_cast<char *>(&req),
        reinterpret_cast<xdrproc_t>(xdr_fetch_stream), reinterpret_cast<char *>(&st), total);
    if (rc != RPC_SUCCESS) {
        if (st.write_failed)
            std::fprintf(stderr, "mapferry-fetch: %s: write failed\n", o.out);
        else
            clnt_perror(cl, "mapferry-fetch");
        clnt_destroy(cl);
        if (!to_stdout)
            unlink(o.out);
        return 1;
    }
    clnt_destroy(cl);
    if (!to_stdout && close(st.fd) != 0) {
        std::fprintf(stderr, "mapferry-fetch: %s: %s\n", o.out, std::strerror(errno));
        return 1;
    }
    std::fprintf(to_stdout ? stderr : stdout, "status %d (%s): %llu bytes in %u blocks\n",
                 st.status, status_name(st.status), st.bytes, st.blocks);
    return st.status == XFRSTAT_DONE ? 0 : 2;
}
