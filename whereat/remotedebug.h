// Debug files fetched by build id from the servers that DEBUGINFOD_URLS
// names, through libdebuginfod, which keeps them in its cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace whereat {

// What asking the servers gave: the path of the debug file in the client's
// cache, or why there is none.
struct Fetched {
    std::optional<std::string> path;
    std::string failure;  // empty when no server was asked
};

// Whether DEBUGINFOD_URLS names servers: without, nothing is ever sent.
bool debug_servers_named();

// The debug file of build id `id`, asked for once per run; `what` names it
// in the progress line, shown on a terminal for a large download.
Fetched fetch_debug_file(std::span<const std::uint8_t> id, const std::string &what);

}  // namespace whereat
