#include "xfr_send.h"

#include "log_msg.h"
#include "mapferry.h"
#include "mapferry_server.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The library's record stream on a connection buffers 64 KiB, four of which
// hold the fragment's header: every fragment but the last carries 65532
// bytes of the reply.
constexpr uint64_t FRAG_WIRE = 65536;
constexpr uint64_t FRAG_DATA = FRAG_WIRE - 4;
constexpr uint32_t LAST_FRAG = 0x80000000U;
// Transaction id, reply, accepted, an empty verifier, success.
constexpr uint64_t REPLY_HEAD = 24;
// A full unit: the TRUE discriminant, the length, the block and its pad.
constexpr uint64_t FULL_UNIT = 8 + XFR_BLOCK_MAX + 1;
constexpr uint64_t STATUS_UNIT = 8;

// What one write offers the connection at most.
constexpr uint64_t BATCH = 1 << 20;
constexpr int MAX_IOV = 512;

constexpr std::array<char, 65536> zeros{};

uint64_t pad4(uint64_t n) { return (4 - n % 4) % 4; }

struct sending {
    int sock = -1;
    int map_fd = -1;
    uint32_t xid = 0;
    off_t size = 0;
    timespec mtime{};
    uint64_t full_units = 0;
    uint64_t last_block = 0;
    uint64_t payload = 0;  // bytes of the reply
    uint64_t frags = 0;
    uint64_t wire = 0;  // bytes on the wire: the reply and its fragment headers
    uint64_t sent = 0;
    // The map changed under the transfer: the rest of its blocks are sent
    // as zeros and the answer ends with a read error.
    bool changed = false;
    clock_type::time_point progress_at;
    clock_type::time_point looked_at;
    unsigned long long acked = 0;
};

std::vector<sending> sendings;

bool xid_readable = false;

// The library's connection record starts with the transport's state and
// the transaction id of the call it read last.
struct conn_record_head {
    int state;
    uint32_t xid;
};

sending *find(int sock)
{
    for (sending &s : sendings)
        if (s.sock == sock)
            return &s;
    return nullptr;
}

unsigned long long bytes_acked(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_bytes_acked;
}

bool same_as_opened(const sending &s)
{
    struct stat st {};
    return fstat(s.map_fd, &st) == 0 && st.st_size == s.size &&
           st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec;
}

// The map can no longer be sent as it was: the rest of its blocks go as
// zeros and the answer ends with a read error.
void read_failed(sending &s, const char *why)
{
    if (s.changed)
        return;
    s.changed = true;
    log_msg("read error: %s", why);
}

void note_changed(sending &s) { read_failed(s, "map file changed during the transfer"); }

// A failure of sendfile that lies with the connection, not with the map.
bool connection_error(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EPIPE ||
           err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT;
}

// One stretch of the answer that lies in one place.
struct piece {
    const char *base = nullptr;
    uint64_t len = 0;
    // Where in the map the bytes lie when they are the map's (no base).
    off_t map_at = -1;
};

piece word_piece(uint32_t value, uint64_t off, uint32_t &slot, uint64_t limit)
{
    slot = htonl(value);
    const char *b = reinterpret_cast<const char *>(&slot);
    return {b + off % 4, std::min<uint64_t>(4 - off % 4, limit)};
}

// The reply's bytes from position `p` (fragment headers left out), at most
// `limit` of them.
piece reply_piece(sending &s, uint64_t p, uint32_t &slot, uint64_t limit)
{
    if (p < REPLY_HEAD) {
        const uint32_t head[] = {s.xid, REPLY, MSG_ACCEPTED, AUTH_NONE, 0, SUCCESS};
        return word_piece(head[p / 4], p, slot, limit);
    }
    uint64_t q = p - REPLY_HEAD;
    uint64_t unit = q / FULL_UNIT;
    uint64_t block = XFR_BLOCK_MAX;
    if (unit >= s.full_units) {
        unit = s.full_units;
        block = s.last_block;
    }
    const uint64_t off = q - unit * FULL_UNIT;
    const uint64_t unit_len = 8 + block + pad4(block);
    if (off >= unit_len) {
        // The closing status, decided when it is reached.
        const uint64_t soff = off - unit_len;
        if (soff == 0 && !s.changed && !same_as_opened(s))
            note_changed(s);
        const uint32_t status = s.changed ? XFRSTAT_READERR : XFRSTAT_DONE;
        return word_piece(soff < 4 ? FALSE : status, soff, slot, limit);
    }
    if (off < 4)
        return word_piece(TRUE, off, slot, limit);
    if (off < 8)
        return word_piece(static_cast<uint32_t>(block), off, slot, limit);
    if (off >= 8 + block)
        return {zeros.data(), std::min(unit_len - off, limit)};
    uint64_t len = std::min(block - (off - 8), limit);
    if (s.changed)
        return {zeros.data(), std::min<uint64_t>(len, zeros.size())};
    return {nullptr, len, static_cast<off_t>(unit * XFR_BLOCK_MAX + (off - 8))};
}

// The answer's bytes on the wire from position `w`.
piece wire_piece(sending &s, uint64_t w, uint32_t &slot)
{
    const uint64_t frag = w / FRAG_WIRE;
    const uint64_t off = w % FRAG_WIRE;
    const uint64_t frag_start = frag * FRAG_DATA;
    if (off < 4) {
        const uint32_t mark = frag + 1 == s.frags
                                  ? LAST_FRAG | static_cast<uint32_t>(s.payload - frag_start)
                                  : static_cast<uint32_t>(FRAG_DATA);
        return word_piece(mark, off, slot, 4);
    }
    const uint64_t p = frag_start + off - 4;
    const uint64_t frag_end = std::min(frag_start + FRAG_DATA, s.payload);
    return reply_piece(s, p, slot, frag_end - p);
}

// Sends the small pieces from `w` on, up to the next stretch of the map;
// returns the bytes taken or -1 with errno, and the stretch in `next`.
ssize_t send_pieces(sending &s, uint64_t w, piece &next)
{
    std::array<iovec, MAX_IOV> iov{};
    std::array<uint32_t, MAX_IOV> slots{};
    int n = 0;
    uint64_t offered = 0;
    next = {};
    while (n < MAX_IOV && w + offered < s.wire) {
        const piece pc = wire_piece(s, w + offered, slots[n]);
        if (pc.base == nullptr) {
            next = pc;
            break;
        }
        iov[n].iov_base = const_cast<char *>(pc.base);
        iov[n].iov_len = pc.len;
        offered += pc.len;
        ++n;
    }
    if (n == 0)
        return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<size_t>(n);
    // Held back for the map's bytes that follow, so that they go out in
    // full segments.
    const int more = next.len > 0 ? MSG_MORE : 0;
    const ssize_t sent = sendmsg(s.sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | more);
    if (sent >= 0 && static_cast<uint64_t>(sent) < offered)
        next = {};
    return sent;
}

// Offers the connection what it may take of the rest: the map's bytes go
// from the page cache to the connection without a copy of ours.  Returns
// the bytes taken, or -1 with errno when it took none.
ssize_t write_some(sending &s)
{
    if (!s.changed && !same_as_opened(s))
        note_changed(s);
    uint64_t done = 0;
    while (done < BATCH && s.sent + done < s.wire) {
        piece next{};
        const ssize_t small = send_pieces(s, s.sent + done, next);
        if (small < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<uint64_t>(small);
        if (next.len == 0) {
            if (small == 0)
                break;
            continue;
        }
        off_t at = next.map_at;
        const ssize_t big = sendfile(s.sock, s.map_fd, &at, next.len);
        if (big < 0 && !connection_error(errno)) {
            read_failed(s, std::strerror(errno));
            continue;
        }
        if (big < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (big == 0) {
            // The map ended early: it shrank under the transfer.
            note_changed(s);
            continue;
        }
        done += static_cast<uint64_t>(big);
        if (static_cast<uint64_t>(big) < next.len)
            break;
    }
    return static_cast<ssize_t>(done);
}

// A caller that took nothing, not even what the connection holds for it,
// for transfer_timeout seconds has stalled.  What it acknowledged is looked
// at once a second.
bool stalled(sending &s)
{
    const auto now = clock_type::now();
    if (now - s.looked_at >= std::chrono::seconds(1)) {
        s.looked_at = now;
        const unsigned long long acked = bytes_acked(s.sock);
        if (acked != s.acked) {
            s.acked = acked;
            s.progress_at = now;
        }
    }
    return now - s.progress_at >= std::chrono::seconds(transfer_timeout);
}

}  // namespace

void xfr_send_init()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    SVCXPRT *x = svc_fd_create(sv[0], 0, 0);
    if (x == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    // A null call of our own, whose id the library must have kept.
    constexpr uint32_t probe = 0x6d660001;
    const uint32_t call[] = {htonl(LAST_FRAG | 40),
                             htonl(probe),
                             htonl(CALL),
                             htonl(2),
                             htonl(MAPFERRY_FREEBSD_PROG),
                             htonl(MAPFERRY_FREEBSD_VERS),
                             0,
                             0,
                             0,
                             0,
                             0};
    rpc_msg msg{};
    std::array<char, std::size_t{2} * MAX_AUTH_BYTES> cred{};
    msg.rm_call.cb_cred.oa_base = cred.data();
    msg.rm_call.cb_verf.oa_base = cred.data() + MAX_AUTH_BYTES;
    xid_readable = write(sv[1], call, sizeof call) == static_cast<ssize_t>(sizeof call) &&
                   SVC_RECV(x, &msg) && msg.rm_xid == probe && xfr_call_xid(x) == probe;
    SVC_DESTROY(x);
    close(sv[1]);
}

bool xfr_send_available() { return xid_readable; }

uint32_t xfr_call_xid(const SVCXPRT *transp)
{
    return static_cast<const conn_record_head *>(transp->xp_p1)->xid;
}

bool xfr_send_begin(int sock, uint32_t xid, int map_fd)
{
    struct stat st {};
    if (fstat(map_fd, &st) != 0) {
        close(map_fd);
        return false;
    }
    sending s;
    s.sock = sock;
    s.map_fd = map_fd;
    s.xid = xid;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    const auto size = static_cast<uint64_t>(st.st_size);
    s.full_units = size / XFR_BLOCK_MAX;
    s.last_block = size % XFR_BLOCK_MAX;
    s.payload =
        REPLY_HEAD + s.full_units * FULL_UNIT + 8 + s.last_block + pad4(s.last_block) + STATUS_UNIT;
    s.frags = (s.payload + FRAG_DATA - 1) / FRAG_DATA;
    s.wire = s.payload + 4 * s.frags;
    s.progress_at = s.looked_at = clock_type::now();
    s.acked = bytes_acked(sock);
    sendings.push_back(s);
    return true;
}

bool xfr_sending_on(int sock) { return find(sock) != nullptr; }

xfr_send_result xfr_send_step(int sock)
{
    sending *s = find(sock);
    if (s == nullptr)
        return XFRSEND_CUT;
    for (;;) {
        if (s->sent == s->wire)
            return XFRSEND_DONE;
        const ssize_t n = write_some(*s);
        if (n > 0) {
            s->sent += static_cast<uint64_t>(n);
            s->progress_at = clock_type::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return stalled(*s) ? XFRSEND_CUT : XFRSEND_MORE;
        return XFRSEND_CUT;
    }
}

void xfr_send_end(int sock, xfr_send_result how)
{
    sending *s = find(sock);
    if (s == nullptr)
        return;
    close(s->map_fd);
    sendings.erase(sendings.begin() + (s - sendings.data()));
    if (how != XFRSEND_CUT)
        return;
    // The answer was cut short: its end is reset rather than queued behind
    // the bytes the caller did not take.
    const linger lg{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(sock, SHUT_RDWR);
}

void xfr_send_forget() { sendings.clear(); }

xfr_send_result xfr_send_all(int sock)
{
    for (;;) {
        const xfr_send_result r = xfr_send_step(sock);
        if (r != XFRSEND_MORE)
            return r;
        pollfd p{sock, POLLOUT, 0};
        // Once a second at least, for the deadline.
        if (poll(&p, 1, 1000) < 0 && errno != EINTR)
            return XFRSEND_CUT;
    }
}
