// The answer forms and the splitting of standard input into address texts.
#include "whereat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using whereat::Query;
using whereat::Settings;

// Builds a found query with no inline callers, so format_answer writes one answer for it. Null is
// allowed for file and function and stands for a name the lookup did not supply.
Query hit(const char *file, const char *function, unsigned int line)
{
    Query query;
    query.found = true;
    query.filename = file;
    query.functionname = function;
    query.line = line;
    return query;
}

// One query, the three options it is formatted with, and the exact text expected, newlines
// included. The title also becomes the test's name, so titles must still differ once their
// punctuation and spaces are replaced by underscores.
struct AnswerCase {
    const char *title;
    Query query;
    bool functions;
    bool basenames;
    bool demangle;
    const char *expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.title; }

class AnswerForms : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerForms, Written)
{
    const AnswerCase &c = GetParam();
    Settings settings;
    settings.opt_functions = c.functions;
    settings.opt_basenames = c.basenames;
    settings.opt_demangle = c.demangle;
    EXPECT_EQ(whereat::format_answer(c.query, settings), c.expected) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerForms,
    testing::Values(
        AnswerCase{"no hit", Query{}, false, false, false, "??:0\n"},
        AnswerCase{"no hit, functions", Query{}, true, false, false, "??\n??:0\n"},
        AnswerCase{"plain hit", hit("/src/a.c", "f", 12), false, false, false, "/src/a.c:12\n"},
        AnswerCase{"function", hit("/src/a.c", "f", 12), true, false, false, "f\n/src/a.c:12\n"},
        AnswerCase{"no function name", hit("a.c", nullptr, 3), true, false, false, "??\na.c:3\n"},
        AnswerCase{"empty function name", hit("a.c", "", 3), true, false, false, "??\na.c:3\n"},
        AnswerCase{"basename", hit("/src/lib/a.c", "f", 1), false, true, false, "a.c:1\n"},
        AnswerCase{"basename without slash", hit("a.c", "f", 1), false, true, false, "a.c:1\n"},
        AnswerCase{"basename of a directory name", hit("/src/", "f", 1), false, true, false,
                   ":1\n"},
        AnswerCase{"no file name", hit(nullptr, "main", 0), true, false, false, "main\n??:0\n"},
        AnswerCase{"no file name, basename", hit(nullptr, "main", 7), false, true, false, "??:7\n"},
        AnswerCase{"empty file name", hit("", "main", 0), true, false, false, "main\n??:0\n"},
        AnswerCase{"demangled", hit("a.cc", "_ZN2ns1fEv", 4), true, false, true,
                   "ns::f()\na.cc:4\n"},
        AnswerCase{"undecodable", hit("a.cc", "_Zbogus", 4), true, false, true,
                   "_Zbogus\na.cc:4\n"},
        AnswerCase{"mangled without -C", hit("a.cc", "_ZN2ns1fEv", 4), true, false, false,
                   "_ZN2ns1fEv\na.cc:4\n"}),
    [](const testing::TestParamInfo<AnswerCase> &info) {
        // GoogleTest accepts only ASCII letters, digits and underscores here, so "no hit,
        // functions" becomes no_hit__functions.
        std::string name = info.param.title;
        for (char &c : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
                c = '_';
            }
        }
        return name;
    });

TEST(AnswerForms, InlineCallersFollowTheAnswer)
{
    Query query = hit("/src/a.h", "leaf", 3);
    query.callers = {{"_ZN2ns3midEv", "/src/b.cc", 7}, {"", "/src/c.cc", 9}};
    Settings settings;
    EXPECT_EQ(whereat::format_answer(query, settings), "/src/a.h:3\n/src/b.cc:7\n/src/c.cc:9\n");
    settings.opt_functions = true;
    settings.opt_demangle = true;
    settings.opt_basenames = true;
    // Each option applies to the callers as well as to the answer itself: _ZN2ns3midEv is
    // demangled, while leaf, which is not a mangled name, stays as it is.
    EXPECT_EQ(whereat::format_answer(query, settings),
              "leaf\na.h:3\nns::mid()\nb.cc:7\n??\nc.cc:9\n");
}

// Drains an AddressSource over the input until next() returns nothing. The stream is opened for
// reading only, so the buffer behind the const_cast is not written to.
std::vector<std::string> texts_of(const std::string &input)
{
    std::FILE *stream = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    EXPECT_NE(stream, nullptr);
    whereat::AddressSource source({}, stream);
    std::vector<std::string> texts;
    while (auto text = source.next()) {
        texts.emplace_back(*text);
    }
    EXPECT_EQ(std::fclose(stream), 0);
    return texts;
}

TEST(AddressSource, OneTextPerLine)
{
    // The newline stays part of the text, and a last line without one still counts.
    EXPECT_EQ(texts_of("10\n0x20\n30"), (std::vector<std::string>{"10\n", "0x20\n", "30"}));
}

TEST(AddressSource, LongLineTakenInReadsOf99)
{
    std::string line(150, '1');
    // The line is 151 characters with its newline: the first read takes 99 ones, the second the
    // other 51 and the newline. Nothing is dropped, but the number is split in two.
    std::vector<std::string> texts = texts_of(line + "\n");
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0], std::string(99, '1'));
    EXPECT_EQ(texts[1], std::string(51, '1') + "\n");
}

TEST(AddressSource, OperandsInOrderWithoutReadingInput)
{
    // The operands have the type of argv entries, hence the casts; string literals must not be
    // written through them.
    std::array<char *, 2> operands{const_cast<char *>("1"), const_cast<char *>("0x2")};
    // A closed input would fail any read; the operands alone must be used.
    whereat::AddressSource source(operands, nullptr);
    EXPECT_EQ(source.next(), "1");
    EXPECT_EQ(source.next(), "0x2");
    EXPECT_EQ(source.next(), std::nullopt);
}

TEST(AddressSource, PendingWhileStdioHoldsInput)
{
    std::string input = "10\n20\n";
    std::FILE *stream = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(stream, nullptr);
    whereat::AddressSource source({}, stream);
    EXPECT_EQ(source.next(), "10\n");
    // The first read already drew both lines into the stdio buffer, so the second can only be seen
    // there, not by asking a descriptor.
    EXPECT_TRUE(source.pending());
    EXPECT_EQ(source.next(), "20\n");
    // A memory stream has no descriptor: nothing more is waiting.
    EXPECT_FALSE(source.pending());
    EXPECT_EQ(std::fclose(stream), 0);
}

TEST(AddressSource, PendingWhenTheDescriptorHasInput)
{
    std::array<int, 2> fds{};
    ASSERT_EQ(pipe(fds.data()), 0);
    std::FILE *stream = fdopen(fds[0], "r");
    ASSERT_NE(stream, nullptr);
    whereat::AddressSource source({}, stream);
    // Written before next(), which would otherwise block on the empty pipe, as the write end is
    // still open.
    ASSERT_EQ(write(fds[1], "1\n", 2), 2);
    EXPECT_EQ(source.next(), "1\n");
    // An empty pipe with an open writer is neither input nor end of input.
    EXPECT_FALSE(source.pending());
    ASSERT_EQ(write(fds[1], "2\n", 2), 2);
    // This line is still in the pipe and not in the stdio buffer, so only the descriptor can
    // reveal it.
    EXPECT_TRUE(source.pending());
    EXPECT_EQ(source.next(), "2\n");
    close(fds[1]);
    // End of input is waiting too: the next read returns at once.
    EXPECT_TRUE(source.pending());
    EXPECT_EQ(source.next(), std::nullopt);
    // Also closes the read end, which the stream has owned since fdopen.
    EXPECT_EQ(std::fclose(stream), 0);
}

TEST(AddressSource, OperandsPendingUntilUsed)
{
    std::array<char *, 2> operands{const_cast<char *>("1"), const_cast<char *>("2")};
    whereat::AddressSource source(operands, nullptr);
    // With a null stream the answer has to come from the operands alone: true with two and with
    // one left, false once both are taken.
    EXPECT_TRUE(source.pending());
    source.next();
    EXPECT_TRUE(source.pending());
    source.next();
    EXPECT_FALSE(source.pending());
}

}  // namespace
