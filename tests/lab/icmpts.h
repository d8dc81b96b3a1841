// ICMP timestamp replies as the Linux kernel sends them (icmp_timestamp()),
// but stamped with a virtual clock: the lab hosts' responders and tsppeer's
// simulated hosts share this.
//
// The kernel answers a request of at least 12 ICMP bytes with a valid
// checksum, sent to one of its unicast addresses, with a 20-byte reply:
// type 14, code 0, identifier and sequence copied, the originate stamp copied,
// receive and transmit both set to the milliseconds since midnight UT, all
// big-endian.  Padding in the request is not echoed.  Broadcast and multicast
// requests are ignored (net.ipv4.icmp_echo_ignore_broadcasts is 1 by default).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace icmpts {

// Replies of the lab's responders carry this mark; the nftables rule of every
// lab host drops timestamp replies without it, i.e. the kernel's own.
constexpr uint32_t REPLY_MARK = 0x4b4c;
constexpr std::size_t REPLY_LEN = 20;

inline uint16_t checksum(std::span<const uint8_t> bytes)
{
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        uint16_t word;
        std::memcpy(&word, &bytes[i], 2);
        sum += word;
    }
    if (i < bytes.size()) {
        uint16_t word = 0;
        std::memcpy(&word, &bytes[i], 1);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

// Milliseconds since midnight UT of a time in nanoseconds since the epoch.
constexpr uint32_t stamp_of(int64_t ns)
{
    constexpr int64_t day_ms = 86400000;
    int64_t ms = ns / 1000000 % day_ms;
    if (ms < 0)
        ms += day_ms;
    return static_cast<uint32_t>(ms);
}

struct request {
    in_addr from;                          // the asker
    in_addr to;                            // the address asked
    std::array<uint8_t, REPLY_LEN> reply;  // to be stamped
};

// Parses an IPv4 datagram as read from a raw ICMP socket.
inline std::optional<request> parse_request(std::span<const uint8_t> pkt)
{
    if (pkt.size() < sizeof(ip))
        return std::nullopt;
    std::size_t hl = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    if (hl < sizeof(ip) || pkt.size() < hl + 12)
        return std::nullopt;
    std::span<const uint8_t> icmp = pkt.subspan(hl);
    if (icmp[0] != ICMP_TIMESTAMP || checksum(icmp) != 0)
        return std::nullopt;
    request r{};
    std::memcpy(&r.from, &pkt[12], 4);
    std::memcpy(&r.to, &pkt[16], 4);
    r.reply[0] = ICMP_TIMESTAMPREPLY;
    std::memcpy(&r.reply[4], &icmp[4], 8);  // identifier, sequence, originate
    return r;
}

inline void stamp(request &r, uint32_t ms)
{
    uint32_t be = htonl(ms);
    std::memcpy(&r.reply[12], &be, 4);
    std::memcpy(&r.reply[16], &be, 4);
    r.reply[2] = r.reply[3] = 0;
    uint16_t sum = checksum(r.reply);
    std::memcpy(&r.reply[2], &sum, 2);
}

inline bool is_unicast(in_addr a)
{
    uint32_t h = ntohl(a.s_addr);
    return h != INADDR_BROADCAST && (h >> 28) != 0xe && h != 0;
}

// A raw ICMP socket that sees only timestamp requests and marks what it sends.
class responder_socket {
public:
    responder_socket()
    {
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        if (fd_ < 0)
            return;
        // ICMP_FILTER lists the types to block.
        uint32_t filter = ~(1u << ICMP_TIMESTAMP);
        setsockopt(fd_, SOL_RAW, 1 /* ICMP_FILTER */, &filter, sizeof filter);
        uint32_t mark = REPLY_MARK;
        setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    responder_socket(const responder_socket &) = delete;
    responder_socket &operator=(const responder_socket &) = delete;
    ~responder_socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }

    std::optional<request> receive()
    {
        std::array<uint8_t, 1500> buf;
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0)
            return std::nullopt;
        return parse_request(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }

    // Sends from the address that was asked, as the kernel does.
    bool send(const request &r)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = r.from;
        iovec iov{const_cast<uint8_t *>(r.reply.data()), r.reply.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = r.to;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(r.reply.size());
    }

private:
    int fd_ = -1;
};

}  // namespace icmpts
