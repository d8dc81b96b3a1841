// Which callers a rule's host field covers, and how a transport's remote
// address becomes the caller the access check sees: each case a rule line
// of mapkeeper.conf and a caller's address.

#include "access.h"
#include "log_msg.h"
#include "mapkeeper_conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// The socket address a transport reports for a caller "address" (IPv6
// when it holds a colon), with an interface index for a link-local one.
sockaddr_storage address_of(const std::string &text, uint16_t port, uint32_t scope = 0)
{
    sockaddr_storage ss{};
    if (text.find(':') != std::string::npos) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_scope_id = scope;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr), 1) << text;
        std::memcpy(&ss, &sin6, sizeof sin6);
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &sin.sin_addr), 1) << text;
        std::memcpy(&ss, &sin, sizeof sin);
    }
    return ss;
}

// The length given is that of the whole sockaddr_storage, which is enough for either family, so a
// too short address has to be tested by calling caller_from directly.
caller_info caller(const std::string &text, uint16_t port = 700, uint32_t scope = 0)
{
    const sockaddr_storage ss = address_of(text, port, scope);
    return caller_from(reinterpret_cast<const sockaddr *>(&ss), sizeof ss);
}

// The one rule of a configuration file holding `line`.
access_rule rule(const std::string &line)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mapferry-access-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_conf reads it.
    std::ofstream(dir + "/mapkeeper.conf") << line << "\n";
    debug_level = 0;
    const rule_list rules = load_conf(dir.c_str());
    std::filesystem::remove_all(dir);
    // A fatal ASSERT would need a function returning void. With EXPECT the test goes on, so an
    // empty list must yield a default rule, as front() on it would be undefined.
    EXPECT_EQ(rules.size(), 1u) << line;
    return rules.empty() ? access_rule{} : rules.front();
}

struct CoverCase {
    const char *rule;
    const char *caller;
    bool covered;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of CoverCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const CoverCase &c, std::ostream *os) { *os << c.rule << " / " << c.caller; }

class Covers : public ::testing::TestWithParam<CoverCase> {};

TEST_P(Covers, RuleAndCaller)
{
    const CoverCase &c = GetParam();
    EXPECT_EQ(rule_covers(rule(c.rule), caller(c.caller)), c.covered)
        << c.rule << " for " << c.caller;
}

// Prefix cases sit on both sides of a boundary. In 2001:db8:: the last bit of db8 is bit 32, so
// /31 leaves it free and takes in db9, while dba differs in bit 31. Under /10, fe80 and febf share
// their first ten bits and fec0 differs in the tenth. A mapped address begins with 80 zero bits,
// so [::]/80 would match it by bits alone and only the family keeps it out. Cases are named by
// index because gtest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Table, Covers,
    ::testing::Values(
        // "*" is every caller, of either family.
        CoverCase{"*:m:none", "10.1.2.3", true}, CoverCase{"*:m:none", "2001:db8::1", true},
        CoverCase{"*:m:none", "::ffff:10.1.2.3", true}, CoverCase{"*:m:none", "fe80::1", true},
        // IPv4 rules: IPv4 callers, and the IPv4 caller behind a mapped address.
        CoverCase{"10:m:none", "10.1.2.3", true}, CoverCase{"10:m:none", "11.1.2.3", false},
        CoverCase{"10:m:none", "::ffff:10.1.2.3", true},
        CoverCase{"10:m:none", "::ffff:11.1.2.3", false},
        CoverCase{"127.0.0.1:m:none", "::ffff:127.0.0.1", true},
        CoverCase{"0.0.0.0/0.0.0.0:m:none", "::ffff:1.2.3.4", true},
        // ... but never an IPv6 caller, not even one whose low bits look alike.
        CoverCase{"0.0.0.0/0.0.0.0:m:none", "2001:db8::1", false},
        CoverCase{"0.0.0.0/0.0.0.0:m:none", "::1", false},
        CoverCase{"0.0.0.1:m:none", "::1", false},
        CoverCase{"10.1.2.3:m:none", "::10.1.2.3", false},
        CoverCase{"10.1.2.3:m:none", "64:ff9b::10.1.2.3", false},
        // IPv6 rules: IPv6 callers within the prefix.
        CoverCase{"[2001:db8::]/32:m:none", "2001:db8:ffff::1", true},
        CoverCase{"[2001:db8::]/32:m:none", "2001:db9::1", false},
        CoverCase{"[2001:db8:1::]/64:m:none", "2001:db8:1::ffff", true},
        CoverCase{"[2001:db8:1::]/64:m:none", "2001:db8:1:1::", false},
        CoverCase{"[2001:db8::1]:m:none", "2001:db8::1", true},
        CoverCase{"[2001:db8::1]:m:none", "2001:db8::2", false},
        CoverCase{"[2001:db8::]/127:m:none", "2001:db8::1", true},
        CoverCase{"[2001:db8::]/127:m:none", "2001:db8::2", false},
        CoverCase{"[2001:db8::]/31:m:none", "2001:db9::", true},
        CoverCase{"[2001:db8::]/31:m:none", "2001:dba::", false},
        CoverCase{"[fe80::]/10:m:none", "fe80::1", true},
        CoverCase{"[fe80::]/10:m:none", "febf::1", true},
        CoverCase{"[fe80::]/10:m:none", "fec0::1", false}, CoverCase{"[::1]:m:none", "::1", true},
        CoverCase{"[::]/0:m:none", "2001:db8::1", true},
        // ... never an IPv4 caller, mapped or not.
        CoverCase{"[::]/0:m:none", "10.1.2.3", false},
        CoverCase{"[::]/0:m:none", "::ffff:10.1.2.3", false},
        CoverCase{"[::]/80:m:none", "::ffff:10.1.2.3", false},
        CoverCase{"[::]/0:m:none", "0.0.0.0", false}),
    [](const ::testing::TestParamInfo<CoverCase> &i) { return "case" + std::to_string(i.index); });

TEST(Caller, MappedAddressIsTheIpv4Caller)
{
    const caller_info c = caller("::ffff:192.0.2.7", 1023);
    EXPECT_EQ(c.family, AF_INET);
    // Both sides are in network byte order, whereas the port below is compared in host order.
    EXPECT_EQ(c.addr4, inet_addr("192.0.2.7"));
    EXPECT_EQ(c.port, 1023u);
    EXPECT_STREQ(c.text, "192.0.2.7");
    EXPECT_STREQ(c.text_for_port, "192.0.2.7");
}

// The input is spelled the long way on purpose: the expected text is the shortest form, so it has
// to be made from the binary address.
TEST(Caller, Ipv6AddressBracketedBeforeAPort)
{
    const caller_info c = caller("2001:db8:0:0::0:1", 1024);
    EXPECT_EQ(c.family, AF_INET6);
    EXPECT_EQ(c.port, 1024u);
    EXPECT_STREQ(c.text, "2001:db8::1");
    EXPECT_STREQ(c.text_for_port, "[2001:db8::1]");
}

// The index 7 must survive in scope alone, with no %7 suffix in the text.
TEST(Caller, LinkLocalKeepsItsInterfaceOutOfTheText)
{
    const caller_info c = caller("fe80::2", 600, 7);
    EXPECT_EQ(c.family, AF_INET6);
    EXPECT_EQ(c.scope, 7u);
    EXPECT_STREQ(c.text, "fe80::2");
}

TEST(Caller, Ipv4AsBefore)
{
    const caller_info c = caller("127.0.0.2", 40000);
    EXPECT_EQ(c.family, AF_INET);
    EXPECT_STREQ(c.text, "127.0.0.2");
    // 40000 is above 32767, so a port passed through a signed 16-bit type would fail here.
    EXPECT_EQ(c.port, 40000u);
}

TEST(Caller, UnknownOrShortAddressIsZero)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    for (const caller_info &c :
         {caller_from(nullptr, 0),
          caller_from(reinterpret_cast<const sockaddr *>(&sin6), sizeof(sockaddr_in))}) {
        EXPECT_EQ(c.family, AF_INET);
        EXPECT_EQ(c.addr4, 0u);
        EXPECT_EQ(c.port, 0u);
        EXPECT_STREQ(c.text, "0.0.0.0");
    }
}

}  // namespace
