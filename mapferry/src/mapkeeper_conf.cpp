/*
 * Turns the text of mapkeeper.conf into an ordered list of access rules and two yes/no settings.
 * load_conf looks at the first non-blank character of a line and hands the open stream to
 * option_line, rule_line or skip_rest, which read on from there. Rule lines are split into fields
 * and checked one field at a time, and a line that does not parse is logged and dropped while
 * reading goes on. Rules are collected in a local list that reload_conf then installs as the
 * current one, whereas option lines write straight to the global settings as they are met.
 */
#include "mapkeeper_conf.h"

#include "log_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// These two defaults hold until an option line with "yes" or "no" sets them.
int dns = 0;
int xfr_check_port = 1;

namespace {

rule_list rules;

constexpr std::size_t LINE_BUF = 1024;
// Network and netmask words are held in 20-byte buffers by the file's
// historical readers; longer words are refused rather than cut.
constexpr std::size_t WORD_MAX = 19;

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    // Read only: a failed close loses nothing.
    void operator()(FILE *fp) const { std::fclose(fp); }  // NOLINT(cert-err33-c)
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The first whitespace-separated word of a field.
std::string first_word(std::string_view s)
{
    // A blank field gives an empty string, which callers must expect. Whatever follows the first
    // word is ignored, the line's newline included.
    std::size_t b = 0;
    while (b < s.size() && is_space(s[b]))
        ++b;
    std::size_t e = b;
    while (e < s.size() && !is_space(s[e]))
        ++e;
    return std::string(s.substr(b, e - b));
}

// Fields separated by colons; a run of colons is one separator.
std::vector<std::string_view> split_colons(std::string_view s)
{
    // The views point into s, so its buffer must outlive them. Because a run counts as one
    // separator, a field cannot be left empty: "a::b" gives two fields, "a" and "b".
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ':')
            ++i;
        if (i == s.size())
            break;
        std::size_t e = s.find(':', i);
        if (e == std::string_view::npos)
            e = s.size();
        out.push_back(s.substr(i, e - i));
        i = e;
    }
    return out;
}

// Completes a dotted word to four parts; returns the number of parts given,
// or 0 when the word cannot be an address.
int complete_dotted(std::string &word)
{
    // Only the characters and the number of dots are checked here; a part such as 999 passes and
    // is left for inet_aton to refuse.
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            return 0;
    int dots = 0;
    for (char c : word)
        if (c == '.')
            ++dots;
    const bool trailing = !word.empty() && word.back() == '.';
    switch (dots) {
    case 0:
        word += ".0.0.0";
        return 1;
    case 1:
        word += trailing ? "0.0.0" : ".0.0";
        return trailing ? 1 : 2;
    case 2:
        word += trailing ? "0.0" : ".0";
        return trailing ? 2 : 3;
    case 3:
        if (trailing)
            word += "0";
        return trailing ? 3 : 4;
    default:
        return 0;
    }
}

// Indexed by the part count from complete_dotted. Entry 0 only fills the place, since
// parse_netmask returns before using it.
constexpr const char *implied_mask[] = {"", "255.0.0.0", "255.255.0.0", "255.255.255.0",
                                        "255.255.255.255"};

// Handles a line whose first character load_conf has already consumed, so that character is put
// back in front of the rest. load_conf passes only d, s, t or x in either case, which is why the
// last arm of the choice below can stand for x.
void option_line(FILE *fp, char first, int line)
{
    char rest[LINE_BUF] = "";
    if (std::fgets(rest, sizeof rest, fp) == nullptr)
        rest[0] = '\0';
    std::string text(1, first);
    text += rest;

    const std::size_t kw_end = text.find_first_of(": \t\n");
    const std::string keyword = text.substr(0, kw_end);
    const std::size_t colon =
        kw_end == std::string::npos ? std::string::npos : text.find(':', kw_end);
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(first)));
    const char *expected = lower == 'd'   ? "dns"
                           : lower == 's' ? "sunos_kludge"
                           : lower == 't' ? "tryresolve"
                                          : "xfr_check_port";

    // The first letter is matched in either case but the keyword exactly, so "Dns: yes" gets here
    // and is reported as a parse error.
    if (colon == std::string::npos || keyword != expected) {
        log_msg("Parse error in line %d: => Ignore line\n", line);
    } else if (lower == 'd' || lower == 'x') {
        const std::string value = first_word(std::string_view(text).substr(colon + 1));
        // A reference, so that the assignments below change the global setting itself. Any value
        // but "yes" or "no" leaves it as it was.
        int &setting = lower == 'd' ? dns : xfr_check_port;
        if (value == "yes") {
            setting = 1;
        } else if (value == "no") {
            setting = 0;
        } else {
            log_msg("Unknown %s option in line %d: => Ignore line\n", expected, line);
        }
    } else {
        log_msg("%s (line %d) is not longer supported.\n", expected, line);
    }

    if (debug_level != 0 && lower == 'd')
        log_msg("mapkeeper.conf: dns: %d\n", dns);
    if (debug_level != 0 && lower == 'x')
        log_msg("mapkeeper.conf: xfr_check_port: %d\n", xfr_check_port);
}

// The fields of a rule line.  The host field of an IPv6 rule holds colons
// of its own: it reaches up to the first colon after its closing bracket.
std::vector<std::string_view> rule_fields(std::string_view text)
{
    // Without a closing bracket the text is split at every colon, and parse_network6 later refuses
    // the first field.
    const std::size_t close = text.front() == '[' ? text.find(']') : std::string_view::npos;
    if (close == std::string_view::npos)
        return split_colons(text);
    // For "[::1]:passwd:deny" this is the colon after the bracket, giving "[::1]", "passwd" and
    // "deny". With no such colon the whole text becomes one field, which rule_line rejects for
    // having no map.
    const std::size_t end = std::min(text.find(':', close), text.size());
    std::vector<std::string_view> fields = split_colons(text.substr(end));
    fields.insert(fields.begin(), text.substr(0, end));
    return fields;
}

// Needs at least three fields, which rule_line has checked. An empty result means that the reason
// has been logged and the line is to be dropped.
std::optional<access_rule> rule_from_fields(const std::vector<std::string_view> &fields, char first,
                                            int line)
{
    access_rule r{};
    // Stays in force when the fifth field is absent or does not start with a number.
    r.field = 2;
    if (first == '*') {
        r.network = r.netmask = 0;
        // AF_UNSPEC ties the rule to neither address family, as "*" stands for every caller.
        r.family = AF_UNSPEC;
    } else if (first == '[') {
        auto parsed = parse_network6(fields[0]);
        if (!parsed) {
            log_msg("Malformed network/netmask entry in line %d\n", line);
            return std::nullopt;
        }
        r.family = AF_INET6;
        r.network6 = parsed->first;
        r.prefix6 = parsed->second;
    } else {
        auto parsed = parse_netmask(fields[0]);
        in_addr net{}, mask{};
        // inet_aton does the range check that complete_dotted leaves out, and yields network byte
        // order. The family is not set on this path, so it keeps the default of access_rule.
        if (!parsed || inet_aton(parsed->first.c_str(), &net) == 0 ||
            inet_aton(parsed->second.c_str(), &mask) == 0) {
            log_msg("Malformed network/netmask entry in line %d\n", line);
            return std::nullopt;
        }
        r.network = net.s_addr;
        r.netmask = mask.s_addr;
    }

    r.map = first_word(fields[1]);

    const std::string sec = first_word(fields[2]);
    if (sec == "none")
        r.security = SEC_NONE;
    else if (sec == "deny")
        r.security = SEC_DENY;
    else if (sec == "port")
        r.security = SEC_PORT;
    else if (sec == "des")
        r.security = SEC_DES;
    else {
        log_msg("Unknown security option \"%s\" in line %d => Ignore line\n", sec.c_str(), line);
        return std::nullopt;
    }

    // For a deny rule the mangle word is not even looked at, so an unknown word there does not
    // cost the line. A blank field counts as "no".
    if (r.security != SEC_DENY && fields.size() > 3) {
        const std::string mangle = first_word(fields[3]);
        if (mangle == "yes") {
            r.mangle = 1;
        } else if (mangle != "no" && !mangle.empty()) {
            log_msg("Unknown mangle option \"%s\" in line %d => Ignore line\n", mangle.c_str(),
                    line);
            return std::nullopt;
        }
    }

    if (fields.size() > 4) {
        // The view has no terminating NUL of its own, so sscanf needs this copy.
        const std::string number(fields[4]);
        int value = 0;
        // The leading number of the field, as the file's readers have always taken it.
        if (std::sscanf(number.c_str(), "%d", &value) == 1) {  // NOLINT(cert-err34-c)
            if (value <= 0) {
                log_msg("mangle field %d does not exist, use default field 2!\n", value);
                value = 2;
            }
            r.field = value;
        }
    }
    return r;
}

void rule_line(FILE *fp, char first, int line, rule_list &list)
{
    // The fields below are views into this buffer, so it must stay unchanged until the rule is
    // built; the rule holds its own copy of the map name.
    char text[LINE_BUF] = "";
    text[0] = first;
    if (std::fgets(text + 1, sizeof text - 1, fp) == nullptr)
        text[1] = '\0';

    const auto fields = rule_fields(text);
    // A blank field still counts here: a line ending in "passwd:" has the newline as its third
    // field and fails later as an unknown security option.
    if (fields.size() < 2) {
        log_msg("No map given in line %d => Ignore line\n", line);
        return;
    }
    if (fields.size() < 3) {
        log_msg("No security entry in line %d => Ignore line\n", line);
        return;
    }
    auto rule = rule_from_fields(fields, first, line);
    if (!rule)
        return;

    if (debug_level != 0 && rule->family == AF_INET6) {
        char net[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &rule->network6, net, sizeof net);
        log_msg("mapkeeper.conf: [%s]/", net);
        log_msg("%d:%s:%d:%d:%d\n", rule->prefix6, rule->map.c_str(), rule->security, rule->mangle,
                rule->field);
    } else if (debug_level != 0) {
        // inet_ntoa returns one static buffer that each call overwrites, so network and netmask
        // have to be logged by separate calls.
        in_addr a{};
        a.s_addr = rule->network;
        log_msg("mapkeeper.conf: %s/", inet_ntoa(a));
        a.s_addr = rule->netmask;
        log_msg("%s:%s:%d:%d:%d\n", inet_ntoa(a), rule->map.c_str(), rule->security, rule->mangle,
                rule->field);
    }
    list.push_back(std::move(*rule));
}

void skip_rest(FILE *fp, char *buf, std::size_t size)
{
    // At end of file fgets leaves the buffer untouched, so it is emptied here to keep an earlier
    // line's text out of the parse error message.
    if (std::fgets(buf, static_cast<int>(size), fp) == nullptr)
        buf[0] = '\0';
}

}  // namespace

// The reference stays valid across reload_conf, but references and iterators to single rules do
// not.
const rule_list &current_rules() { return rules; }

std::optional<std::pair<std::string, std::string>> parse_netmask(std::string_view host)
{
    const std::size_t slash = host.find('/');
    std::string net = first_word(host.substr(0, slash));
    std::string mask =
        slash == std::string_view::npos ? std::string() : first_word(host.substr(slash + 1));
    if (net.size() > WORD_MAX || mask.size() > WORD_MAX)
        return std::nullopt;

    const int parts = complete_dotted(net);
    if (parts == 0)
        return std::nullopt;
    // Also taken for a slash with nothing after it. "10.1" has two parts and so gets 255.255.0.0.
    if (mask.empty())
        return std::make_pair(net, std::string(implied_mask[parts]));
    if (complete_dotted(mask) == 0)
        return std::nullopt;
    return std::make_pair(net, mask);
}

// Takes "[address]" with an optional "/prefix" and returns the address with its host bits cleared:
// "[fe80::1]/10" gives fe80:: and 10.
std::optional<std::pair<in6_addr, int>> parse_network6(std::string_view host)
{
    const std::size_t close = host.find(']');
    if (host.empty() || host.front() != '[' || close == std::string_view::npos)
        return std::nullopt;
    const std::string net(trimmed(host.substr(1, close - 1)));
    in6_addr addr{};
    if (net.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, net.c_str(), &addr) != 1)
        return std::nullopt;

    const std::string_view after = trimmed(host.substr(close + 1));
    // Without a prefix the rule covers a single host.
    int prefix = 128;
    if (!after.empty()) {
        // The size limits allow the slash and one to three digits, so the sum below cannot exceed
        // 999 and cannot overflow.
        if (after.front() != '/' || after.size() < 2 || after.size() > 4)
            return std::nullopt;
        prefix = 0;
        for (char c : after.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return std::nullopt;
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > 128)
            return std::nullopt;
    }
    // Such a network holds only IPv4-mapped addresses. Those callers are treated as IPv4, which an
    // IPv6 rule does not cover, so the rule could match nobody.
    if (prefix >= 96 && IN6_IS_ADDR_V4MAPPED(&addr))
        return std::nullopt;
    // Bits beyond the prefix would make a rule that matches nobody.
    for (int bit = prefix; bit < 128; ++bit)
        addr.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80U >> (bit % 8)));
    return std::make_pair(addr, prefix);
}

// A file that cannot be opened gives an empty list, mentioned only in debug mode. Rules keep the
// order of the file.
rule_list load_conf(const char *dir)
{
    std::string path;
    try {
        path = std::string(dir) + "/mapkeeper.conf";
    } catch (const std::bad_alloc &) {
        log_msg("ERROR: could not allocate enough memory! [%s|%d]\n", "mapkeeper_conf", 172);
        std::exit(1);
    }

    rule_list list;
    file_ptr fp(std::fopen(path.c_str(), "r"));
    if (!fp) {
        if (debug_level != 0)
            log_msg("WARNING: no %s found!\n", path.c_str());
        return list;
    }

    int line = 0;
    bool same_line = false;
    int c;
    char buf[LINE_BUF];
    while ((c = std::fgetc(fp.get())) != EOF) {
        if (!same_line)
            ++line;
        same_line = false;
        const char ch = static_cast<char>(c);
        if (is_blank(ch)) {
            same_line = true;
            continue;
        }
        if (ch == '\n')
            continue;
        if (ch == '#') {
            skip_rest(fp.get(), buf, sizeof buf);
            continue;
        }
        // Works on c, not ch: fgetc returns bytes as non-negative values, the range that tolower
        // and isdigit require. Each continue goes on with the while loop; break leads to the test
        // for a rule.
        switch (std::tolower(c)) {
        case 'd':
        case 's':
        case 't':
        case 'x':
            option_line(fp.get(), ch, line);
            continue;
        default:
            break;
        }
        if (std::isdigit(c) || ch == '*' || ch == '[') {
            try {
                rule_line(fp.get(), ch, line, list);
            } catch (const std::bad_alloc &) {
                log_msg("ERROR: could not allocate enough memory! [%s|%d]\n", "mapkeeper_conf",
                        377);
                std::exit(1);
            }
            continue;
        }
        skip_rest(fp.get(), buf, sizeof buf);
        // The format has no newline because buf normally still ends with the one from the file.
        log_msg("Parse error in line %d: %c%s", line, ch, buf);
    }
    return list;
}

// The first load is silent, since the message depends on rules already being held. The old rules
// are gone before the file is read, so nothing of them is merged into the new list.
void reload_conf()
{
    if (!rules.empty()) {
        log_msg("Reloading %s/mapkeeper.conf\n", CONF_DIR);
        rules.clear();
    }
    rules = load_conf(CONF_DIR);
}
