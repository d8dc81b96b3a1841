// The mapkeeper.conf parser: each case is a file, the messages it must
// produce (debug mode, so that every message is visible) and the rules.

#include "log_msg.h"
#include "mapkeeper_conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of the table that MessagesAndRules runs: text becomes the whole mapkeeper.conf, messages
// must equal the captured standard error byte for byte, and rules must equal the loaded rules in
// order, each turned into text by show(). An IPv6 rule's string starts with "[network]/prefix"
// where an IPv4 one has network and netmask.
struct ConfCase {
    // Used as the gtest parameter name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char *name;
    std::string text;
    // Holds the debug lines of accepted rules (see ruleline()) as well as the complaints, in the
    // order the parser prints them.
    std::string messages;
    std::vector<std::string> rules;  // "network/netmask:map:security:mangle:field"
};

// Takes the address in network byte order. The copy into a std::string matters: inet_ntoa() reuses
// one static buffer, and show() calls this twice in one expression.
std::string dotted(in_addr_t a)
{
    in_addr in{};
    in.s_addr = a;
    return inet_ntoa(in);
}

std::string show(const access_rule &r)
{
    // The family decides which members are read: network6 and prefix6 for IPv6, network and
    // netmask otherwise.
    if (r.family == AF_INET6) {
        // Starts empty, so a failed inet_ntop() would show as "[]" and not as stray bytes.
        char net[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &r.network6, net, sizeof net);
        // inet_ntop() writes the short form, so expected strings must use it too: the fully
        // written address of ipv6_blanks_and_long_form, cut to 127 bits, appears as
        // [2001:db8::]/127.
        return "[" + std::string(net) + "]/" + std::to_string(r.prefix6) + ":" + r.map + ":" +
               std::to_string(r.security) + ":" + std::to_string(r.mangle) + ":" +
               std::to_string(r.field);
    }
    return dotted(r.network) + "/" + dotted(r.netmask) + ":" + r.map + ":" +
           std::to_string(r.security) + ":" + std::to_string(r.mangle) + ":" +
           std::to_string(r.field);
}

// Owns a fresh directory for one test and removes it with its contents at the end of the scope.
// load_conf() gets the directory, not the file, so a test that never calls write() has no
// mapkeeper.conf.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp() replaces the X's in place, so the template has to be a writable array; the
        // result points into it and is copied to path_ before the array goes.
        char tmpl[] = "/tmp/mapkeeper-conf-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }
    // Opening truncates, so a second write() replaces the file. The temporary stream is destroyed
    // at the end of the statement, which flushes the text to disk before load_conf() reads it.
    void write(const std::string &text) const { std::ofstream(path_ + "/mapkeeper.conf") << text; }

private:
    std::string path_;
};

// Debug lines that every accepted rule produces.
std::string ruleline(const std::string &net, const std::string &rest)
{
    return "mapkeeper.conf: " + net + "/" + rest + "\n";
}

// In the expected rules the security words none, deny, port and des are 0, 1, 2 and 3, mangle is 0
// or 1, and the field is 2 when it is absent, below 1 or not a number. So "*:m:des:yes:4" becomes
// 3:1:4, while deny gives mangle 0 even with an unknown mangle word. A refused line yields a
// message and no rule, and comments and blank lines still count in the line numbers.
const std::vector<ConfCase> cases = {
    {"empty", "", "", {}},
    {"comments", "# a comment\n   # indented comment\n\t# tab\n\n", "", {}},
    {"comment_counts_one_line",
     "  # c\n*:m:bogus\n",
     "Unknown security option \"bogus\" in line 2 => Ignore line\n",
     {}},
    {"network_62",
     "62.4.0.0/255.255.0.0:passwd.byname:port\n",
     ruleline("62.4.0.0", "255.255.0.0:passwd.byname:2:0:2"),
     {"62.4.0.0/255.255.0.0:passwd.byname:2:0:2"}},
    {"star_star_deny",
     "*:*:deny\n",
     ruleline("0.0.0.0", "0.0.0.0:*:1:0:2"),
     {"0.0.0.0/0.0.0.0:*:1:0:2"}},
    {"star_rest_of_host_ignored",
     "*junk:m:none\n",
     ruleline("0.0.0.0", "0.0.0.0:m:0:0:2"),
     {"0.0.0.0/0.0.0.0:m:0:0:2"}},
    {"no_security", "10.0.0.0:passwd.byname\n", "No security entry in line 1 => Ignore line\n", {}},
    {"no_map", "10.0.0.0\n", "No map given in line 1 => Ignore line\n", {}},
    {"mangle_maybe",
     "*:m:none:maybe\n",
     "Unknown mangle option \"maybe\" in line 1 => Ignore line\n",
     {}},
    {"mangle_field_0",
     "*:m:port:yes:0\n",
     "mangle field 0 does not exist, use default field 2!\n" +
         ruleline("0.0.0.0", "0.0.0.0:m:2:1:2"),
     {"0.0.0.0/0.0.0.0:m:2:1:2"}},
    {"mangle_field_negative",
     "*:m:none:yes:-4\n",
     "mangle field -4 does not exist, use default field 2!\n" +
         ruleline("0.0.0.0", "0.0.0.0:m:0:1:2"),
     {"0.0.0.0/0.0.0.0:m:0:1:2"}},
    {"mangle_field_3",
     "127.0.0.1:m:port:yes:3\n",
     ruleline("127.0.0.1", "255.255.255.255:m:2:1:3"),
     {"127.0.0.1/255.255.255.255:m:2:1:3"}},
    {"mangle_field_not_a_number",
     "*:m:none:yes:abc\n",
     ruleline("0.0.0.0", "0.0.0.0:m:0:1:2"),
     {"0.0.0.0/0.0.0.0:m:0:1:2"}},
    {"mangle_no",
     "*:m:none:no:7\n",
     ruleline("0.0.0.0", "0.0.0.0:m:0:0:7"),
     {"0.0.0.0/0.0.0.0:m:0:0:7"}},
    {"mangle_empty_word",
     "*:m:none: :5\n",
     ruleline("0.0.0.0", "0.0.0.0:m:0:0:5"),
     {"0.0.0.0/0.0.0.0:m:0:0:5"}},
    {"deny_never_mangles",
     "*:m:deny:maybe:5\n",
     ruleline("0.0.0.0", "0.0.0.0:m:1:0:5"),
     {"0.0.0.0/0.0.0.0:m:1:0:5"}},
    {"beyond_fifth_ignored",
     "*:m:des:yes:4:extra:more\n",
     ruleline("0.0.0.0", "0.0.0.0:m:3:1:4"),
     {"0.0.0.0/0.0.0.0:m:3:1:4"}},
    {"colon_runs",
     "*:::m::none\n",
     ruleline("0.0.0.0", "0.0.0.0:m:0:0:2"),
     {"0.0.0.0/0.0.0.0:m:0:0:2"}},
    {"words_and_blanks",
     "10 :  passwd.byname extra : port  \n",
     ruleline("10.0.0.0", "255.0.0.0:passwd.byname:2:0:2"),
     {"10.0.0.0/255.0.0.0:passwd.byname:2:0:2"}},
    {"malformed_five_parts",
     "1.2.3.4.5:m:none\n",
     "Malformed network/netmask entry in line 1\n",
     {}},
    {"malformed_letter", "10.x:m:none\n", "Malformed network/netmask entry in line 1\n", {}},
    {"malformed_mask",
     "10.0.0.0/255.x:m:none\n",
     "Malformed network/netmask entry in line 1\n",
     {}},
    {"malformed_part_too_big",
     "10.300:m:none\n",
     "Malformed network/netmask entry in line 1\n",
     {}},
    {"malformed_long_word",
     "1234567890123456789012:m:none\n",
     "Malformed network/netmask entry in line 1\n",
     {}},
    {"unknown_security",
     "*:m:bogus\n",
     "Unknown security option \"bogus\" in line 1 => Ignore line\n",
     {}},
    {"empty_security", "*:m:\n", "Unknown security option \"\" in line 1 => Ignore line\n", {}},
    {"capital_dns",
     "DNS: yes\n",
     "Parse error in line 1: => Ignore line\nmapkeeper.conf: dns: 0\n",
     {}},
    {"dns_extra_letters",
     "dnsx: yes\n",
     "Parse error in line 1: => Ignore line\nmapkeeper.conf: dns: 0\n",
     {}},
    {"dns_no_colon",
     "dns yes\n",
     "Parse error in line 1: => Ignore line\nmapkeeper.conf: dns: 0\n",
     {}},
    {"dns_yes", "dns: yes\n", "mapkeeper.conf: dns: 1\n", {}},
    {"dns_blank_before_colon", "dns \t: yes\n", "mapkeeper.conf: dns: 1\n", {}},
    {"dns_unknown",
     "dns: maybe\n",
     "Unknown dns option in line 1: => Ignore line\nmapkeeper.conf: dns: 0\n",
     {}},
    {"dns_none",
     "dns:\n",
     "Unknown dns option in line 1: => Ignore line\nmapkeeper.conf: dns: 0\n",
     {}},
    {"xfr_check_port_no", "xfr_check_port: no\n", "mapkeeper.conf: xfr_check_port: 0\n", {}},
    {"xfr_check_port_unknown",
     "xfr_check_port: 1\n",
     "Unknown xfr_check_port option in line 1: => Ignore line\nmapkeeper.conf: xfr_check_port: 1\n",
     {}},
    {"foo_bar", "foo:bar\n", "Parse error in line 1: foo:bar\n", {}},
    {"other_first_character", "%weird line\n", "Parse error in line 1: %weird line\n", {}},
    {"sunos_kludge_then_rule",
     "sunos_kludge: yes\n*:m:none\n",
     "sunos_kludge (line 1) is not longer supported.\n" + ruleline("0.0.0.0", "0.0.0.0:m:0:0:2"),
     {"0.0.0.0/0.0.0.0:m:0:0:2"}},
    {"tryresolve", "tryresolve: yes\n", "tryresolve (line 1) is not longer supported.\n", {}},
    {"tryresolve_no_colon", "tryresolve\n", "Parse error in line 1: => Ignore line\n", {}},
    {"line_numbers",
     "\n\n# c\n   \n*:m:bad\ndns: x\n",
     "Unknown security option \"bad\" in line 5 => Ignore line\n"
     "Unknown dns option in line 6: => Ignore line\nmapkeeper.conf: dns: 0\n",
     {}},
    {"indented_rule",
     "   *:m:none\n",
     ruleline("0.0.0.0", "0.0.0.0:m:0:0:2"),
     {"0.0.0.0/0.0.0.0:m:0:0:2"}},
    {"no_final_newline",
     "*:m:none",
     ruleline("0.0.0.0", "0.0.0.0:m:0:0:2"),
     {"0.0.0.0/0.0.0.0:m:0:0:2"}},
    {"order_kept",
     "10:a:none\n*:b:deny\n192.168.1:c:port\n",
     ruleline("10.0.0.0", "255.0.0.0:a:0:0:2") + ruleline("0.0.0.0", "0.0.0.0:b:1:0:2") +
         ruleline("192.168.1.0", "255.255.255.0:c:2:0:2"),
     {"10.0.0.0/255.0.0.0:a:0:0:2", "0.0.0.0/0.0.0.0:b:1:0:2",
      "192.168.1.0/255.255.255.0:c:2:0:2"}},
    {"bad_line_skipped_good_kept",
     "10.x:a:none\n10:b:none\n",
     "Malformed network/netmask entry in line 1\n" + ruleline("10.0.0.0", "255.0.0.0:b:0:0:2"),
     {"10.0.0.0/255.0.0.0:b:0:0:2"}},
    // IPv6 rules: "[network]/prefix", the network's bits beyond the prefix
    // cleared; bad ones are reported with their line and skipped.
    {"ipv6_prefix",
     "[2001:db8::]/32:passwd.byname:port\n",
     ruleline("[2001:db8::]", "32:passwd.byname:2:0:2"),
     {"[2001:db8::]/32:passwd.byname:2:0:2"}},
    {"ipv6_host_without_prefix",
     "[::1]:*:none\n",
     ruleline("[::1]", "128:*:0:0:2"),
     {"[::1]/128:*:0:0:2"}},
    {"ipv6_host_bits_cleared",
     "[2001:db8:1:2::5]/48:m:deny\n",
     ruleline("[2001:db8:1::]", "48:m:1:0:2"),
     {"[2001:db8:1::]/48:m:1:0:2"}},
    {"ipv6_link_local_mangle",
     "[fe80::]/10:m:port:yes:3\n",
     ruleline("[fe80::]", "10:m:2:1:3"),
     {"[fe80::]/10:m:2:1:3"}},
    {"ipv6_every_address", "[::]/0:*:deny\n", ruleline("[::]", "0:*:1:0:2"), {"[::]/0:*:1:0:2"}},
    {"ipv6_blanks_and_long_form",
     "  [ 2001:0db8:0000:0000:0000:0000:0000:0001 ] /127 : m : none : yes : 4\n",
     ruleline("[2001:db8::]", "127:m:0:1:4"),
     {"[2001:db8::]/127:m:0:1:4"}},
    {"ipv6_colon_runs_after_host",
     "[2001:db8::1]:::m::des\n",
     ruleline("[2001:db8::1]", "128:m:3:0:2"),
     {"[2001:db8::1]/128:m:3:0:2"}},
    {"ipv6_between_ipv4_rules",
     "10:a:none\n[2001:db8::]/32:b:deny\n*:c:port\n",
     ruleline("10.0.0.0", "255.0.0.0:a:0:0:2") + ruleline("[2001:db8::]", "32:b:1:0:2") +
         ruleline("0.0.0.0", "0.0.0.0:c:2:0:2"),
     {"10.0.0.0/255.0.0.0:a:0:0:2", "[2001:db8::]/32:b:1:0:2", "0.0.0.0/0.0.0.0:c:2:0:2"}},
    {"ipv6_no_map", "[2001:db8::]/32\n", "No map given in line 1 => Ignore line\n", {}},
    {"ipv6_no_security", "[2001:db8::]/32:m\n", "No security entry in line 1 => Ignore line\n", {}},
    {"ipv6_unknown_security",
     "[::1]:m:allow\n",
     "Unknown security option \"allow\" in line 1 => Ignore line\n",
     {}},
    {"ipv6_unknown_mangle",
     "[::1]:m:none:maybe\n",
     "Unknown mangle option \"maybe\" in line 1 => Ignore line\n",
     {}},
    {"ipv6_bad_lines_numbered",
     "# IPv6\n[::1]:a:none\n\n"
     "[2001:db8::/32:m:none\n"
     "[2001:db8::]/129:m:none\n"
     "[2001:db8::]/:m:none\n"
     "[2001:db8::]/3x:m:none\n"
     "[2001:db8::]/-1:m:none\n"
     "[2001:db8::]/0032:m:none\n"
     "[2001:db8::]junk:m:none\n"
     "[fe80::1%eth0]:m:none\n"
     "[10.0.0.1]:m:none\n"
     "[]:m:none\n"
     "[2001:db8::1::2]:m:none\n"
     "[1:2:3:4:5:6:7:8:9]:m:none\n"
     "[0000:0000:0000:0000:0000:0000:0000:0000:0000:0001]:m:none\n"
     "[::ffff:10.0.0.0]/104:m:none\n"
     "[::ffff:0:0]/96:m:none\n"
     "[::ffff:127.0.0.1]:m:deny\n"
     "[2001:db8::]/32:b:none\n",
     "mapkeeper.conf: [::1]/128:a:0:0:2\n"
     "Malformed network/netmask entry in line 4\n"
     "Malformed network/netmask entry in line 5\n"
     "Malformed network/netmask entry in line 6\n"
     "Malformed network/netmask entry in line 7\n"
     "Malformed network/netmask entry in line 8\n"
     "Malformed network/netmask entry in line 9\n"
     "Malformed network/netmask entry in line 10\n"
     "Malformed network/netmask entry in line 11\n"
     "Malformed network/netmask entry in line 12\n"
     "Malformed network/netmask entry in line 13\n"
     "Malformed network/netmask entry in line 14\n"
     "Malformed network/netmask entry in line 15\n"
     "Malformed network/netmask entry in line 16\n"
     "Malformed network/netmask entry in line 17\n"
     "Malformed network/netmask entry in line 18\n"
     "Malformed network/netmask entry in line 19\n"
     "mapkeeper.conf: [2001:db8::]/32:b:0:0:2\n",
     {"[::1]/128:a:0:0:2", "[2001:db8::]/32:b:0:0:2"}},
    // An IPv6 network is bracketed; without the brackets its colons split
    // the line, as they always have.
    {"ipv6_unbracketed", "2001:db8::1:m:none\n", "Malformed network/netmask entry in line 1\n", {}},
    {"ipv6_unbracketed_letter_first",
     "fe80::1:m:none\n",
     "Parse error in line 1: fe80::1:m:none\n",
     {}},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ConfCase.
// Without it a failure would dump the bytes of the struct.
void PrintTo(const ConfCase &c, std::ostream *os) { *os << c.name; }

// Fixture of the table cases. The parser's settings are globals that outlive a load, so each case
// starts from known values. The plain TESTs below share the name but derive from ::testing::Test:
// SetUp() and TearDown() do not run for them, and they set debug_level themselves.
class ConfFile : public ::testing::TestWithParam<ConfCase> {
protected:
    void SetUp() override
    {
        // At level 1 the parser prints the lines that the table expects; at 0 it is silent, as
        // QuietOutsideDebugMode checks.
        debug_level = 1;
        // A refused dns line reports the value still in force, and the table expects "dns: 0"
        // there; a 1 left by dns_yes would break those cases.
        dns = 0;
        // The opposite default to dns: xfr_check_port_unknown expects 1 after its option is
        // refused, and a 0 could be left over from xfr_check_port_no.
        xfr_check_port = 1;
    }
    void TearDown() override { debug_level = 0; }
};

// Runs one row: writes the file, loads it with standard error captured, then compares messages and
// rules. Both checks are EXPECT, so a wrong message does not hide a wrong rule.
TEST_P(ConfFile, MessagesAndRules)
{
    const ConfCase &c = GetParam();
    TempDir dir;
    dir.write(c.text);
    ::testing::internal::CaptureStderr();
    const rule_list rules = load_conf(dir.path().c_str());
    // Fetching the text also ends the capture. Each CaptureStderr() needs this partner before the
    // next one starts.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.messages);
    // Comparing whole vectors checks number and order as well as content, and a failure prints
    // both lists.
    std::vector<std::string> got;
    for (const access_rule &r : rules)
        got.push_back(show(r));
    EXPECT_EQ(got, c.rules);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfFile, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ConfCase> &i) {
                             // Names the test after its row and not its index, as in
                             // Cases/ConfFile.MessagesAndRules/dns_yes.
                             return std::string(i.param.name);
                         });

// The directory exists but stays empty. The warning must name the full path, and the result is an
// empty list, not a failure.
TEST(ConfFile, MissingFileIsAnEmptyList)
{
    debug_level = 1;
    TempDir dir;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_conf(dir.path().c_str()).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARNING: no " + dir.path() + "/mapkeeper.conf found!\n");
    // Put back by hand, since no TearDown() runs for a plain TEST.
    debug_level = 0;
}

// The accepted rule and the dns line would each print at level 1. Only the rule counts towards the
// size; the dns line changes a global.
TEST(ConfFile, QuietOutsideDebugMode)
{
    debug_level = 0;
    TempDir dir;
    dir.write("*:m:none\ndns: yes\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_conf(dir.path().c_str()).size(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Three loads in one process: the first states both settings, the second neither, the third only
// dns. A setting may change only when the file states it, so the second load must leave 1 and 0 as
// they were.
TEST(ConfFile, SettingsSurviveLoadsThatDoNotStateThem)
{
    debug_level = 0;
    TempDir dir;
    dir.write("dns: yes\nxfr_check_port: no\n");
    load_conf(dir.path().c_str());
    EXPECT_EQ(dns, 1);
    EXPECT_EQ(xfr_check_port, 0);
    // Replaces the file, so the values checked next can come only from the globals.
    dir.write("*:m:none\n");
    load_conf(dir.path().c_str());
    EXPECT_EQ(dns, 1);
    EXPECT_EQ(xfr_check_port, 0);
    dir.write("dns: no\n");
    load_conf(dir.path().c_str());
    EXPECT_EQ(dns, 0);
}

TEST(ConfFile, OverlongLineIsReadAsTwo)
{
    debug_level = 1;
    TempDir dir;
    // 1022 characters after the first fill the buffer; the rest is a line of its own.
    std::string first = "*:" + std::string(1021, 'm') + ":none\n";
    dir.write(first + "*:n:none\n");
    ::testing::internal::CaptureStderr();
    const rule_list rules = load_conf(dir.path().c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    debug_level = 0;
    // Searches for the two messages instead of comparing everything, because the good rule's debug
    // line is in the output too.
    EXPECT_NE(err.find("No security entry in line 1 => Ignore line\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Parse error in line 2: :none\n"), std::string::npos) << err;
    // ASSERT, so that rules[0] is not read from an empty list.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].map, "n");
}

// One host entry and the completed network and netmask that parse_netmask() must return for it, as
// text.
struct NetmaskCase {
    const char *host;
    const char *network;  // nullptr: refused
    const char *netmask;
};

void PrintTo(const NetmaskCase &c, std::ostream *os) { *os << '"' << c.host << '"'; }

class Netmask : public ::testing::TestWithParam<NetmaskCase> {};

// A null network marks an entry that must be refused. That branch returns early, because there is
// no result to look into and no expected text to compare.
TEST_P(Netmask, Completes)
{
    const NetmaskCase &c = GetParam();
    const auto got = parse_netmask(c.host);
    if (c.network == nullptr) {
        EXPECT_FALSE(got) << c.host;
        return;
    }
    // Stops the test here if the entry was refused, since the next lines dereference the result.
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(got->first, c.network) << c.host;
    EXPECT_EQ(got->second, c.netmask) << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Netmask,
    ::testing::Values(
        NetmaskCase{"10", "10.0.0.0", "255.0.0.0"}, NetmaskCase{"10.", "10.0.0.0", "255.0.0.0"},
        NetmaskCase{"10.1", "10.1.0.0", "255.255.0.0"},
        NetmaskCase{"10.1.", "10.1.0.0", "255.255.0.0"},
        NetmaskCase{"192.168.1", "192.168.1.0", "255.255.255.0"},
        NetmaskCase{"192.168.1.", "192.168.1.0", "255.255.255.0"},
        NetmaskCase{"1.2.3.4", "1.2.3.4", "255.255.255.255"},
        NetmaskCase{"10.1/255.255", "10.1.0.0", "255.255.0.0"},
        NetmaskCase{"10.1.2.3/24", "10.1.2.3", "24.0.0.0"},
        NetmaskCase{"10/255.255.255.", "10.0.0.0", "255.255.255.0"},
        NetmaskCase{"10/", "10.0.0.0", "255.0.0.0"},
        NetmaskCase{" 10.2 extra/ 255.255.0.0 x", "10.2.0.0", "255.255.0.0"},
        NetmaskCase{"1.2.3.4.5", nullptr, nullptr}, NetmaskCase{"10.x", nullptr, nullptr},
        NetmaskCase{"10/255.x", nullptr, nullptr}, NetmaskCase{"10/1.2.3.4.5", nullptr, nullptr},
        NetmaskCase{"12345678901234567890", nullptr, nullptr},
        NetmaskCase{"10/12345678901234567890", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<NetmaskCase> &i) {
        // The index keeps names unique where the hosts alone would collide: "10." and "10/" both
        // turn into "10_", but the names are case1_10_ and case10_10_.
        std::string name = "case" + std::to_string(i.index) + "_";
        // gtest accepts only letters, digits and underscores in a name, so dots, slashes and
        // blanks become underscores.
        for (char c : std::string(i.param.host))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
