// kaironctl: the parts of the operators' client that do no input or output,
// so that they can be tested without a network.
#pragma once

#include "kairon.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

enum class Command { msite, traceon, traceoff, date, election, test, help };

// What the command line asks for.
struct Invocation {
    Command command = Command::help;
    std::string port;                // -p: a number or a services name; empty: the default
    std::string keyfile;             // -K; empty: DEFAULT_KEYFILE if it can be read
    std::string when;                // the TIME argument of date
    std::vector<std::string> hosts;  // empty: the local host
};

// Either an invocation or the reason the command line is wrong.
struct ParsedArgs {
    std::optional<Invocation> invocation;
    std::string error;
};

ParsedArgs parseargs(std::span<const std::string_view> args);

// Exit statuses; with several hosts the largest one wins.
constexpr int EXIT_OK = 0;
constexpr int EXIT_TROUBLE = 1;   // usage, unknown host, local failure
constexpr int EXIT_NOANSWER = 2;  // nothing answered, or no daemon listens there
constexpr int EXIT_FOREIGN = 3;   // only a host other than the one asked answered
constexpr int EXIT_REFUSED = 4;   // a keyed host refused the request: unsigned or wrong key

// The key file read when -K is not given, as the daemon's -K commonly names it.
#define DEFAULT_KEYFILE "/etc/kairon/keys"

// The port used when the services database has no "kairon"/"udp" entry.
constexpr in_port_t DEFAULT_PORT = 525;

// The date argument: [[[[cc]yy]mm]dd]HHMM[.SS] in local time, @SECONDS since
// the epoch, or +SECONDS / -SECONDS (fractions allowed) from now.  Fields
// left out are those of now.  On failure the result is empty and *error says
// why.
std::optional<timeval> parsedate(std::string_view text, const timeval &now, std::string *error);

// What one request expects back.
struct Expectation {
    int type;       // the answer's type
    uint16_t seq;   // the sequence number the request carried
    bool matchseq;  // false for MSITE: a slave answers with its own request's number
};

// The request each command sends and the answer it waits for; the answer
// type is TSP_ANY for TEST, which the protocol does not answer.
struct Exchange {
    int request;
    int answer;
};
Exchange exchangefor(Command c);

enum class Verdict {
    ignore,   // not an answer to this request
    answer,   // the answer, from the address asked
    foreign,  // looks like the answer but came from another address
    refused,  // the host asked refused the request
};

// Judges one received datagram, already in host byte order, against what the
// request to `asked` expects.
Verdict classify(const Expectation &want, const tsp_message &msg, std::size_t length,
                 in_addr_t from, in_addr_t asked);

// The waits between sends, as the daemon's acknowledged send uses them: the
// request goes out again after every wait that brought nothing.
constexpr std::array<int, 5> RETRY_WAITS_MS = {200, 400, 800, 1600, 3200};
// How long an unanswered request is watched for a refusal by the host.
constexpr int REFUSAL_WAIT_MS = 300;

// Builds a request in host byte order.
tsp_message makerequest(int type, uint16_t seq, std::string_view myname, const timeval *when);

// A received name, fit for a terminal: bytes that are not printable ASCII
// are shown as \ooo.
std::string printable(std::string_view name);

// The usage text.
std::string_view usage();

}  // namespace ctl
