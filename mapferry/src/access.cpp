#include "access.h"

#include "log_msg.h"
#include "mapkeeper_conf.h"
#include "ypdb_cache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <syslog.h>
#include <tcpd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

// Read by libwrap when it logs its own decisions.
int allow_severity = LOG_INFO;
int deny_severity = LOG_WARNING;

namespace {

constexpr std::array<const char *, 12> proc_names = {
    "ypproc_null",  "ypproc_domain", "ypproc_domain_nonack", "ypproc_match",
    "ypproc_first", "ypproc_next",   "ypproc_xfr",           "ypproc_clear",
    "ypproc_all",   "ypproc_master", "ypproc_order",         "ypproc_maplist"};

caller_info last_caller;
int last_result = -1;
bool answered = false;

const char *proc_name(rpcproc_t proc)
{
    return proc < proc_names.size() ? proc_names[proc] : "unknown ?";
}

// Link-local addresses of two interfaces are two callers.
bool same_address(const caller_info &a, const caller_info &b)
{
    if (a.family != b.family)
        return false;
    if (a.family == AF_INET)
        return a.addr4 == b.addr4;
    return IN6_ARE_ADDR_EQUAL(&a.addr6, &b.addr6) && a.scope == b.scope;
}

bool prefix_equal(const in6_addr &a, const in6_addr &b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a.s6_addr, b.s6_addr, whole) != 0)
        return false;
    if (bits % 8 == 0)
        return true;
    const auto mask = static_cast<uint8_t>(0xFF00U >> (bits % 8));
    return ((a.s6_addr[whole] ^ b.s6_addr[whole]) & mask) == 0;
}

void set_ipv4(caller_info &c, in_addr addr, in_port_t port)
{
    c.family = AF_INET;
    c.addr4 = addr.s_addr;
    c.port = ntohs(port);
    inet_ntop(AF_INET, &addr, c.text, sizeof c.text);
    std::memcpy(c.text_for_port, c.text, sizeof c.text);
}

// Gives 0, the libwrap result or field + 200: a mangling SEC_PORT rule with field 2 gives 202 to
// port 1024 but leaves the result alone for port 1023.
int apply_rule(const access_rule &r, int result, unsigned port, svc_req *rqstp)
{
    switch (r.security) {
    case SEC_DENY:
        return 0;
    case SEC_PORT:
        if (port < 1024)
            return result;
        return r.mangle ? r.field + 200 : 0;
    case SEC_DES:
        if (rqstp->rq_cred.oa_flavor != AUTH_DES) {
            if (debug_level != 0)
                log_msg("No AUTH_DES !\n");
            svcerr_weakauth(rqstp->rq_xprt);
            answered = true;
            return 0;
        }
        // With AUTH_DES present, the rule acts like one without a condition.
        [[fallthrough]];
    default:
        return r.mangle ? r.field + 200 : result;
    }
}

const access_rule *matching_rule(const caller_info &c, std::string_view map)
{
    for (const access_rule &r : current_rules())
        if (rule_covers(r, c) && (r.map == map || r.map == "*"))
            return &r;
    return nullptr;
}

bool marked_secure(const char *domain, const char *db)
{
    GDBM_FILE dbf = ypdb_open(domain, db);
    if (dbf == nullptr)
        return false;
    static char key_name[] = "YP_SECURE";
    // The key is stored without a terminating NUL, so 9 bytes are compared.
    datum key{key_name, sizeof key_name - 1};
    const bool secure = gdbm_exists(dbf, key) != 0;
    ypdb_close(dbf);
    return secure;
}

}  // namespace

caller_info caller_from(const sockaddr *sa, socklen_t len)
{
    caller_info c;
    if (sa != nullptr && sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &sin6.sin6_addr.s6_addr[12], sizeof v4);
            set_ipv4(c, v4, sin6.sin6_port);
            return c;
        }
        c.family = AF_INET6;
        c.addr6 = sin6.sin6_addr;
        c.scope = sin6.sin6_scope_id;
        c.port = ntohs(sin6.sin6_port);
        inet_ntop(AF_INET6, &c.addr6, c.text, sizeof c.text);
        std::snprintf(c.text_for_port, sizeof c.text_for_port, "[%s]", c.text);
        return c;
    }
    sockaddr_in sin{};
    if (sa != nullptr && sa->sa_family == AF_INET && len >= sizeof sin)
        std::memcpy(&sin, sa, sizeof sin);
    set_ipv4(c, sin.sin_addr, sin.sin_port);
    return c;
}

caller_info caller_of(const svc_req *rqstp)
{
    const netbuf *nb = svc_getrpccaller(rqstp->rq_xprt);
    if (nb == nullptr || nb->buf == nullptr)
        return caller_from(nullptr, 0);
    return caller_from(static_cast<const sockaddr *>(nb->buf), nb->len);
}

bool rule_covers(const access_rule &r, const caller_info &c)
{
    switch (r.family) {
    case AF_UNSPEC:
        return true;
    case AF_INET6:
        return c.family == AF_INET6 && prefix_equal(c.addr6, r.network6, r.prefix6);
    default:
        return c.family == AF_INET && (c.addr4 & r.netmask) == r.network;
    }
}

int is_valid_domain(const char *domain)
{
    if (domain == nullptr)
        return 0;
    const std::string_view d(domain);
    // With no slash and no dot names, the path given to stat stays directly below the working
    // directory, which must be the database directory.
    if (d == "binding" || d == "." || d == ".." || d.find('/') != std::string_view::npos)
        return 0;
    struct stat st {};
    if (stat(domain, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    return 1;
}

bool access_answered() { return answered; }

int check_access(svc_req *rqstp, const char *map, const char *domain)
{
    return check_access_db(rqstp, map, domain, map);
}

int check_access_db(svc_req *rqstp, const char *map, const char *domain, const char *secure_db)
{
    answered = false;
    if (domain != nullptr && !is_valid_domain(domain))
        return -1;

    caller_info caller = caller_of(rqstp);
    const unsigned port = caller.port;

    static char unknown[] = "unknown";
    static char no_user[] = "";
    int result =
        hosts_ctl(const_cast<char *>(progname.c_str()), unknown, caller.text, no_user) ? 1 : 0;

    if (map != nullptr && result != 0) {
        if (const access_rule *r = matching_rule(caller, map)) {
            result = apply_rule(*r, result, port, rqstp);
        } else if (domain != nullptr && secure_db != nullptr && marked_secure(domain, secure_db) &&
                   port >= 1024) {
            result = 0;
        }
    }

    if (debug_level != 0) {
        log_msg("%sconnect from %s\n", result > 0 ? "" : "refused ", caller.text);
    } else if (result == 0 && (!same_address(caller, last_caller) || last_result != 0)) {
        syslog(LOG_WARNING, "refused connect from %s:%d to procedure %s\n", caller.text_for_port,
               static_cast<int>(port), proc_name(rqstp->rq_proc));
    }
    last_caller = caller;
    last_result = result;
    return result;
}
