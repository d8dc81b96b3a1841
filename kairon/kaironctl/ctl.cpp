// kaironctl: command line, date argument and answer matching.
#include "ctl.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

namespace ctl {

namespace {

// Turns the operator's words into a checked request and judges what comes back, without touching a
// socket. parseargs reads the options, finds the command word and has parseoperands fill in the
// rest; the TIME text stays as typed until parsedate resolves it against a given now. exchangefor
// and makerequest then supply the message to send, and classify decides for each datagram whether
// it settles that request. Nothing is remembered between calls, and parsing failures reach the
// caller as an empty optional with a reason.
struct CommandName {
    std::string_view word;
    Command command;
};

constexpr std::array<CommandName, 6> COMMANDS = {{
    {"msite", Command::msite},
    {"trace", Command::traceon},  // refined by its on|off argument
    {"date", Command::date},
    {"election", Command::election},
    {"test", Command::test},
    {"help", Command::help},
}};

// Words must match whole and in the same case: "tr" and "Trace" are both unknown.
std::optional<Command> lookupcommand(std::string_view word)
{
    for (const auto &c : COMMANDS)
        if (c.word == word)
            return c.command;
    if (word == "?")
        return Command::help;
    return std::nullopt;
}

// The empty invocation marks the failure; main tests that, not the text.
ParsedArgs failure(std::string why) { return {std::nullopt, std::move(why)}; }

// Parses the words after the command word into inv; an empty result is success.
std::string parseoperands(Invocation &inv, std::span<const std::string_view> rest)
{
    switch (inv.command) {
    case Command::help:
        return rest.empty() ? "" : "help takes no arguments";
    case Command::traceon:
        if (rest.empty())
            return "trace needs on or off";
        // The table knows only traceon for "trace", so the off form is chosen here. Once the
        // switch word is dropped, what remains is hosts, as for the other commands.
        if (rest[0] == "off")
            inv.command = Command::traceoff;
        else if (rest[0] != "on")
            return "trace needs on or off, not '" + std::string(rest[0]) + "'";
        rest = rest.subspan(1);
        break;
    case Command::date:
        if (rest.empty())
            return "date needs a time";
        // At most TIME and one host: two words in all.
        if (rest.size() > 2)
            return "date asks one host";
        inv.when = rest[0];
        rest = rest.subspan(1);
        break;
    // The one command that insists on a host; the local host is not assumed. It otherwise sends
    // the same request as test.
    case Command::election:
        if (rest.empty())
            return "election needs a host";
        break;
    case Command::traceoff:
    case Command::msite:
    case Command::test:
        break;
    }
    for (auto h : rest)
        inv.hosts.emplace_back(h);
    return "";
}

// Reads digits[pos, pos+n) as a number.
int field(std::string_view digits, std::size_t pos, std::size_t n)
{
    int v = 0;
    for (std::size_t i = pos; i < pos + n; i++)
        v = v * 10 + (digits[i] - '0');
    return v;
}

// Empty counts as not digits, which is what rejects a bare "@" or "+" and a fraction with nothing
// after its dot.
bool alldigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The wire carries 32-bit seconds.
bool fitswire(long long sec) { return sec >= INT32_MIN && sec <= INT32_MAX; }

// Returns the empty result so that a parser can report and leave in one statement; error may be
// null when the caller wants no reason.
std::optional<timeval> fail(std::string *error, std::string why)
{
    if (error)
        *error = std::move(why);
    return std::nullopt;
}

// SECONDS[.FRACTION], FRACTION of up to 6 digits, as microseconds.
std::optional<long long> parseseconds(std::string_view s)
{
    auto dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // Ten digits keep the microseconds near 1e16, well inside long long, so neither from_chars nor
    // the multiplication below can overflow. The wire's range is checked later, on the final time.
    if (!alldigits(whole) || whole.size() > 10)
        return std::nullopt;
    if (dot != std::string_view::npos && (!alldigits(frac) || frac.size() > 6))
        return std::nullopt;
    long long us = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), us);
    us *= 1000000;
    // The first fraction digit is worth 100000 microseconds, the next a tenth of that: "1.25"
    // gives 1000000 + 200000 + 50000 = 1250000.
    long long scale = 100000;
    for (char c : frac) {
        us += (c - '0') * scale;
        scale /= 10;
    }
    return us;
}

std::optional<timeval> relativedate(std::string_view text, const timeval &now, std::string *error)
{
    auto us = parseseconds(text.substr(1));
    if (!us)
        return fail(error, "bad time difference '" + std::string(text) + "'");
    long long total = (long long)now.tv_sec * 1000000 + now.tv_usec + (text[0] == '-' ? -*us : *us);
    // Rounds down, not toward zero, so that tv_usec stays within 0 to 999999 before the epoch too:
    // a total of -1 gives sec -1 and usec 999999.
    long long sec = total >= 0 ? total / 1000000 : -((-total + 999999) / 1000000);
    timeval t{};
    t.tv_sec = sec;
    t.tv_usec = total - sec * 1000000;
    if (!fitswire(sec))
        return fail(error, "time out of range");
    return t;
}

std::optional<timeval> epochdate(std::string_view text, std::string *error)
{
    std::string_view digits = text.substr(1);
    // A sign is not a digit, so times before the epoch cannot be written this way. Ten digits can
    // still exceed 32 bits, hence the second check.
    if (!alldigits(digits) || digits.size() > 10)
        return fail(error, "bad time '" + std::string(text) + "'");
    long long sec = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), sec);
    if (!fitswire(sec))
        return fail(error, "time out of range");
    timeval t{};
    t.tv_sec = sec;
    return t;
}

std::optional<timeval> calendardate(std::string_view text, const timeval &now, std::string *error)
{
    auto bad = [&] {
        return fail(error, "bad time '" + std::string(text) + "': use [[[[cc]yy]mm]dd]HHMM[.SS]");
    };
    auto dot = text.find('.');
    std::string_view digits = text.substr(0, dot);
    int seconds = 0;
    if (dot != std::string_view::npos) {
        std::string_view ss = text.substr(dot + 1);
        if (ss.size() != 2 || !alldigits(ss))
            return bad();
        seconds = field(ss, 0, 2);
    }
    std::size_t n = digits.size();
    // Fields are two digits each and HHMM is required, so only lengths 4, 6, 8, 10 and 12 pass.
    // This must come before any call of field on digits.
    if (!alldigits(digits) || n < 4 || n > 12 || n % 2 != 0)
        return bad();

    time_t nowsec = now.tv_sec;
    tm t{};
    localtime_r(&nowsec, &t);
    // Start from today's local date; the fields given below overwrite it from the left.
    int year = t.tm_year + 1900, month = t.tm_mon + 1, day = t.tm_mday;
    // p is the offset of the next unread field. For "9903151230" the year takes 2 digits (1999),
    // then month 03 at 2, day 15 at 4, hour 12 at 6 and minute 30 at 8.
    std::size_t p = 0;
    if (n == 12) {
        year = field(digits, 0, 4);
        p = 4;
    } else if (n == 10) {
        int yy = field(digits, 0, 2);
        // Two-digit years split at 69: 68 means 2068, 69 means 1969.
        year = yy < 69 ? 2000 + yy : 1900 + yy;
        p = 2;
    }
    if (n >= 8) {
        month = field(digits, p, 2);
        p += 2;
    }
    if (n >= 6) {
        day = field(digits, p, 2);
        p += 2;
    }
    int hour = field(digits, p, 2), minute = field(digits, p + 2, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || seconds > 59)
        return bad();

    tm want{};
    want.tm_year = year - 1900;
    want.tm_mon = month - 1;
    want.tm_mday = day;
    want.tm_hour = hour;
    want.tm_min = minute;
    want.tm_sec = seconds;
    // Negative lets mktime work out whether summer time applies on that date.
    want.tm_isdst = -1;
    tm got = want;
    time_t sec = mktime(&got);
    // mktime moves a 31st of a short month, or an hour that a change to summer
    // time skips, to another date; both are mistakes of the operator.
    if (sec == (time_t)-1 || got.tm_mday != day || got.tm_mon != month - 1 || got.tm_hour != hour ||
        got.tm_min != minute)
        return fail(error, "no such local time '" + std::string(text) + "'");
    if (!fitswire(sec))
        return fail(error, "time out of range");
    timeval tv{};
    tv.tv_sec = sec;
    return tv;
}

}  // namespace

ParsedArgs parseargs(std::span<const std::string_view> args)
{
    Invocation inv;
    std::size_t i = 0;
    // Options end at the first word without a dash, so "date -60" keeps its -60 as the TIME
    // argument. A lone "-" also ends them.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; i++) {
        std::string_view a = args[i];
        if (a == "--") {
            i++;
            break;
        }
        // Help wins at once, whatever follows; a default Invocation already carries the help
        // command.
        if (a == "-h" || a == "--help")
            return {Invocation{}, ""};
        const std::string_view opt = a.substr(0, 2);
        if (opt != "-p" && opt != "-K")
            return failure("unknown option '" + std::string(a) + "'");
        std::string &value = opt == "-p" ? inv.port : inv.keyfile;
        // The value may be attached, as in "-p525", or be the next word. A repeated option
        // overwrites the earlier value.
        if (a.size() > 2) {
            value = a.substr(2);
        } else if (++i < args.size()) {
            value = args[i];
        } else {
            return failure(std::string(opt) +
                           (opt == "-p" ? " needs a port" : " needs a key file"));
        }
        if (value.empty())
            return failure(std::string(opt) +
                           (opt == "-p" ? " needs a port" : " needs a key file"));
    }
    if (i == args.size())
        return failure("no command given");
    auto command = lookupcommand(args[i]);
    if (!command)
        return failure("unknown command '" + std::string(args[i]) + "'");
    inv.command = *command;
    std::string why = parseoperands(inv, args.subspan(i + 1));
    if (!why.empty())
        return failure(why);
    return {inv, ""};
}

// The first character alone picks the form. now is passed in, so the result depends on the
// arguments and the local time zone, not on the clock.
std::optional<timeval> parsedate(std::string_view text, const timeval &now, std::string *error)
{
    if (text.empty())
        return fail(error, "empty time");
    if (text[0] == '+' || text[0] == '-')
        return relativedate(text, now, error);
    if (text[0] == '@')
        return epochdate(text, error);
    return calendardate(text, now, error);
}

Exchange exchangefor(Command c)
{
    switch (c) {
    case Command::msite:
        return {TSP_MSITE, TSP_ACK};
    case Command::traceon:
        return {TSP_TRACEON, TSP_ACK};
    case Command::traceoff:
        return {TSP_TRACEOFF, TSP_ACK};
    case Command::date:
        return {TSP_SETDATE, TSP_DATEACK};
    case Command::election:
    case Command::test:
        // TSP_ANY as the answer makes the client send once and watch only for a refusal, with no
        // retries.
        return {TSP_TEST, TSP_ANY};
    case Command::help:
        break;
    }
    return {TSP_ANY, TSP_ANY};
}

Verdict classify(const Expectation &want, const tsp_message &msg, std::size_t length,
                 in_addr_t from, in_addr_t asked)
{
    // Length comes first, because the fields of a short datagram were not all received.
    if (length < sizeof(tsp_message) || msg.version > TSP_VERSION)
        return Verdict::ignore;
    // A keyed host refuses a request it cannot authenticate with a REFUSE
    // carrying the request's number.
    if (msg.type == TSP_REFUSE && msg.seq == want.seq && from == asked)
        return Verdict::refused;
    if (msg.type != want.type)
        return Verdict::ignore;
    bool seqmatches = msg.seq == want.seq;
    // Without matchseq, an answer from the host asked passes with any number.
    if (want.matchseq && !seqmatches)
        return Verdict::ignore;
    if (from == asked)
        return Verdict::answer;
    // From elsewhere only our own sequence number shows that it answers us.
    return seqmatches ? Verdict::foreign : Verdict::ignore;
}

tsp_message makerequest(int type, uint16_t seq, std::string_view myname, const timeval *when)
{
    // Zeroes the whole message, so the time stays 0 when when is null.
    tsp_message m{};
    m.type = static_cast<uint8_t>(type);
    m.version = TSP_VERSION;
    m.seq = seq;
    if (when) {
        m.time.sec = static_cast<int32_t>(when->tv_sec);
        m.time.usec = static_cast<int32_t>(when->tv_usec);
    }
    setmsgname(m, myname);
    return m;
}

std::string printable(std::string_view name)
{
    std::string out;
    // Unsigned, so bytes from 0x80 up compare as large values and are escaped. The backslash is
    // escaped too, as \134, so that a name cannot imitate an escape.
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Room for a backslash, three octal digits (377 at most) and the terminator.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out;
}

std::string_view usage()
{
    // main hands data() to fputs, so this must remain a NUL-terminated literal.
    return "usage: kaironctl [-p port] [-K keyfile] command [argument ...]\n"
           "commands:\n"
           "  msite [host ...]          show the master that each host follows\n"
           "  trace on|off [host ...]   switch each host's trace file on or off\n"
           "  date TIME [host]          ask the network to set the date, through host\n"
           "  election host ...         make each host's election timer expire\n"
           "  test [host ...]           make each host run a round (master) or an election "
           "(slave)\n"
           "  help                      show this text\n"
           "TIME is [[[[cc]yy]mm]dd]HHMM[.SS] in local time, @SECONDS since the epoch,\n"
           "or +SECONDS or -SECONDS from now.  Without a host the local host is asked.\n"
           "Requests are signed with the keys of -K, or of " DEFAULT_KEYFILE " when it can\n"
           "be read.\n";
}

}  // namespace ctl
