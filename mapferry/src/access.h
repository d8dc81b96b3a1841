// Whether a caller may have a map: domain validity, libwrap, the rules of
// the configuration file and the map's own YP_SECURE marker.
#pragma once

#include "mapkeeper_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstdint>

// A caller as the access check sees it.  An IPv4-mapped IPv6 address
// (an IPv4 caller on a socket that serves both) is the IPv4 caller it
// stands for.
struct caller_info {
    int family = AF_INET;  // AF_INET or AF_INET6
    in_addr_t addr4 = 0;   // network byte order
    in6_addr addr6{};
    uint32_t scope = 0;  // the interface of a link-local IPv6 caller
    unsigned port = 0;   // host byte order
    // Dotted, or the IPv6 text form without a zone: what libwrap and the
    // logs are given.
    char text[INET6_ADDRSTRLEN] = "";
    // As text, but an IPv6 address bracketed, for messages that append
    // ":port".
    char text_for_port[INET6_ADDRSTRLEN + 2] = "";
};

// The caller at a transport's remote address; a missing or unknown
// address is 0.0.0.0 port 0.
caller_info caller_from(const sockaddr *sa, socklen_t len);
caller_info caller_of(const svc_req *rqstp);

// Whether a rule's host field covers the caller: "*" every caller, an
// IPv4 network IPv4 callers only, an IPv6 network IPv6 callers only.
bool rule_covers(const access_rule &r, const caller_info &c);

int is_valid_domain(const char *domain);

// > 0 admitted (field + 200 when a mangling rule matched), 0 refused,
// -1 invalid domain.
int check_access(svc_req *rqstp, const char *map, const char *domain);

// As check_access, but the YP_SECURE marker is looked up in the database
// `secure_db` of the domain rather than in `map`.
int check_access_db(svc_req *rqstp, const char *map, const char *domain, const char *secure_db);

// True when the last check has already answered the call itself (the
// weak-authentication error), so no second reply may follow.
bool access_answered();
