// Whether a caller may have a map: domain validity, libwrap, the rules of
// the configuration file and the map's own YP_SECURE marker.
#pragma once

#include <rpc/rpc.h>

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
