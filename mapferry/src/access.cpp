/*
 * Decides whether an RPC caller may have a map. A check validates the domain, then asks libwrap
 * about the caller's address; an admitted caller asking for a map goes on to the first matching
 * configuration rule or, where none matches, to the YP_SECURE key of the database. The outcome is
 * remembered between checks, both to limit repeated log lines and to tell the caller of the check
 * whether an error reply has already gone out.
 */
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

// Outcome of the last check that got past the domain test, kept to log a run of refusals once.
in_addr_t last_addr = 0;
int last_result = -1;
bool answered = false;

const char *proc_name(rpcproc_t proc)
{
    return proc < proc_names.size() ? proc_names[proc] : "unknown ?";
}

sockaddr_in caller_of(const svc_req *rqstp)
{
    sockaddr_in sin{};
    const netbuf *nb = svc_getrpccaller(rqstp->rq_xprt);
    if (nb != nullptr && nb->buf != nullptr && nb->len >= sizeof sin)
        std::memcpy(&sin, nb->buf, sizeof sin);
    return sin;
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

const access_rule *matching_rule(in_addr_t addr, std::string_view map)
{
    // The first match wins, so the order of the rules matters. Address, mask and network are all
    // in network byte order.
    for (const access_rule &r : current_rules())
        if ((addr & r.netmask) == r.network && (r.map == map || r.map == "*"))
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
    // Reset before the early return, so that no earlier check's answer shows through.
    answered = false;
    if (domain != nullptr && !is_valid_domain(domain))
        return -1;

    const sockaddr_in sin = caller_of(rqstp);
    const in_addr_t addr = sin.sin_addr.s_addr;
    const unsigned port = ntohs(sin.sin_port);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted);

    static char unknown[] = "unknown";
    static char no_user[] = "";
    int result = hosts_ctl(const_cast<char *>(progname.c_str()), unknown, dotted, no_user) ? 1 : 0;

    // A refusal by libwrap is final; rules cannot lift it.
    if (map != nullptr && result != 0) {
        if (const access_rule *r = matching_rule(addr, map)) {
            result = apply_rule(*r, result, port, rqstp);
        } else if (domain != nullptr && secure_db != nullptr && marked_secure(domain, secure_db) &&
                   port >= 1024) {
            result = 0;
        }
    }

    if (debug_level != 0) {
        // Three refusals in a row to one address give one syslog line; an admission or another
        // address in between makes the next refusal count as new.
        log_msg("%sconnect from %s\n", result > 0 ? "" : "refused ", dotted);
    } else if (result == 0 && (addr != last_addr || last_result != 0)) {
        syslog(LOG_WARNING, "refused connect from %s:%d to procedure %s\n", dotted,
               static_cast<int>(port), proc_name(rqstp->rq_proc));
    }
    last_addr = addr;
    last_result = result;
    return result;
}
