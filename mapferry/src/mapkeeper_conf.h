// The server configuration file shared with the directory server:
// global options and the ordered access rules.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum security_level : int {
    SEC_NONE = 0,
    SEC_DENY = 1,
    SEC_PORT = 2,
    SEC_DES = 3,
};

struct access_rule {
    in_addr_t netmask;  // network byte order
    in_addr_t network;  // network byte order
    std::string map;    // "*" applies to every map
    int security;
    int mangle;
    int field;
    // Which callers the host field speaks of: AF_INET for a dotted network
    // (IPv4 callers, and IPv6 callers with an IPv4-mapped address),
    // AF_INET6 for "[network]/prefix" (network6 and prefix6 in place of
    // network and netmask), AF_UNSPEC for "*" (every caller).
    int family = AF_INET;
    in6_addr network6{};  // its bits beyond prefix6 are zero
    int prefix6 = 0;
};

// Rules in file order; the vector's order is the order of the lines.
using rule_list = std::vector<access_rule>;

inline constexpr const char *CONF_DIR = "/etc";

// Settings that survive a reload unless the new file states them again.
extern int dns;
extern int xfr_check_port;

// The rule list in force.  Only the service loop replaces it, so a check in
// progress never sees it change.
const rule_list &current_rules();

void reload_conf();
rule_list load_conf(const char *dir);

// Dotted network and netmask for the host field of a rule.
std::optional<std::pair<std::string, std::string>> parse_netmask(std::string_view host);

// Network and prefix length for the host field of an IPv6 rule,
// "[network]" or "[network]/prefix".  Refused: anything else, a zone, and
// a network within the IPv4-mapped range (::ffff:0:0/96), which no caller
// is ever matched against (such callers are IPv4 callers).
std::optional<std::pair<in6_addr, int>> parse_network6(std::string_view host);
