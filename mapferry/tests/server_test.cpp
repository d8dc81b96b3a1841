// The XDR routines against hand-written wire bytes, and the map a file
// belongs to.

#include "mapferry.h"
#include "mapferry_server.h"
#include "xfr_send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Appends v in XDR's byte order, highest byte first: shifts of 24, 16, 8 and 0 turn 7 into 00 00
// 00 07.
void put_u32(bytes &b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<unsigned char>(v >> shift));
}

// Writes an XDR string: length, bytes, then zeros up to a multiple of four. The padding is counted
// from the start of b, so b must be a multiple of four long on entry, as put_u32() and this
// function leave it. "hello" takes 4 + 5 + 3 = 12 bytes.
void put_string(bytes &b, const std::string &s)
{
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

// Builds a request by hand, independent of the encoder, so that the decoder is checked against the
// wire format and not against its own counterpart.
bytes request_bytes(const std::string &map, const std::string &domain, const std::string &file,
                    int fmt, int fl)
{
    bytes b;
    put_string(b, map);
    put_string(b, domain);
    put_string(b, file);
    put_u32(b, static_cast<uint32_t>(fmt));
    put_u32(b, static_cast<uint32_t>(fl));
    return b;
}

// Decodes b into req, which the caller must have zeroed: the XDR string decoder allocates only
// where the pointer is null and otherwise writes to where it points. Free req afterwards even when
// this returns false.
bool decode_request(bytes b, xfr_request &req)
{
    XDR x;
    // The stream reads straight from b, which is a copy because XDR wants a non-const pointer, and
    // which outlives the stream.
    xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
    const bool ok = xdr_xfr_request(&x, &req);
    xdr_destroy(&x);
    return ok;
}

// Runs the same XDR routine in free mode, which releases the decoded strings and skips null
// pointers, so a half-decoded request can be freed too.
void free_request(xfr_request &req)
{
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_xfr_request), reinterpret_cast<char *>(&req));
}

// Every field has a different value, so two fields read in the wrong order would show.
TEST(RequestDecoder, FieldsInWireOrder)
{
    xfr_request req{};
    ASSERT_TRUE(
        decode_request(request_bytes("passwd.byname", "dom", "passwd.byname.db", 7, 2), req));
    EXPECT_STREQ(req.xfrmap, "passwd.byname");
    EXPECT_STREQ(req.xfrdomain, "dom");
    EXPECT_STREQ(req.xfrmap_filename, "passwd.byname.db");
    EXPECT_EQ(req.xfrdb_format, 7);
    EXPECT_EQ(req.xfrdb_flavour, 2);
    free_request(req);
}

// Checks both sides of the limit: three strings of 64 bytes pass together, then 65 bytes in one
// field at a time must fail, which tests each field's own limit.
TEST(RequestDecoder, SixtyFourBytesAtMost)
{
    const std::string n64(64, 'n'), n65(65, 'n');
    for (const bytes &b : {request_bytes(n64, n64, n64, 7, 2)}) {
        xfr_request req{};
        EXPECT_TRUE(decode_request(b, req));
        free_request(req);
    }
    for (const bytes &b : {request_bytes(n65, "d", "f", 7, 2), request_bytes("m", n65, "f", 7, 2),
                           request_bytes("m", "d", n65, 7, 2)}) {
        xfr_request req{};
        EXPECT_FALSE(decode_request(b, req));
        // Needed after a failure too: with the long domain, the map before it has already been
        // decoded and allocated.
        free_request(req);
    }
}

// The full request is 32 bytes. Cutting it at 0, 3, 6 and so on up to 30 ends it inside lengths,
// strings, padding and the last integers, and never leaves it whole.
TEST(RequestDecoder, TruncatedRecordsFail)
{
    const bytes full = request_bytes("map", "dom", "file", 7, 2);
    for (std::size_t len = 0; len < full.size(); len += 3) {
        xfr_request req{};
        EXPECT_FALSE(
            decode_request(bytes(full.begin(), full.begin() + static_cast<long>(len)), req))
            << len;
        free_request(req);
    }
}

// Encodes rep and returns just the bytes produced. The optional ok receives the XDR routine's own
// result, which the bytes alone do not show. The buffer must hold the largest reply tested, 100008
// bytes.
bytes encode_reply(xfr_reply rep, bool *ok = nullptr)
{
    std::vector<char> buf(200000);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    const bool done = xdr_xfr_reply(&x, &rep);
    if (ok != nullptr)
        *ok = done;
    // The position is the encoded length and has to be read before the stream is destroyed.
    const u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    return bytes(buf.begin(), buf.begin() + len);
}

TEST(ReplyEncoder, BlockUnit)
{
    char data[] = "hello";
    xfr_reply rep{};
    rep.ok = TRUE;
    rep.block.block_val = data;
    rep.block.block_len = 5;
    bytes want;
    put_u32(want, 1);
    put_string(want, "hello");
    EXPECT_EQ(encode_reply(rep), want);
}

TEST(ReplyEncoder, StatusUnit)
{
    xfr_reply rep{};
    rep.ok = FALSE;
    rep.status = XFRSTAT_DONE;
    bytes want;
    put_u32(want, 0);
    put_u32(want, 8);
    EXPECT_EQ(encode_reply(rep), want);
}

// 4 bytes of discriminant, 4 of length and 100000 of data, which need no padding as 100000 is a
// multiple of four.
TEST(ReplyEncoder, BlocksLargerThanAnyLimit)
{
    std::vector<char> data(100000, 'x');
    xfr_reply rep{};
    rep.ok = TRUE;
    rep.block.block_val = data.data();
    rep.block.block_len = static_cast<u_int>(data.size());
    bool ok = false;
    EXPECT_EQ(encode_reply(rep, &ok).size(), 8u + 100000u);
    EXPECT_TRUE(ok);
}

// The discriminant is a number on the wire, but only TRUE and FALSE select an arm. ok starts as
// true, so the check proves that the encoder reported the failure.
TEST(ReplyEncoder, OtherDiscriminantsFail)
{
    xfr_reply rep{};
    rep.ok = 2;
    bool ok = true;
    encode_reply(rep, &ok);
    EXPECT_FALSE(ok);
}

// Peers exchange these as bare numbers, so renumbering one would change its meaning for a program
// built earlier.
TEST(StatusValues, FixedOnTheWire)
{
    EXPECT_EQ(XFRSTAT_REFUSED, 2);
    EXPECT_EQ(XFRSTAT_BADNAME, 3);
    EXPECT_EQ(XFRSTAT_NOACCESS, 4);
    EXPECT_EQ(XFRSTAT_READERR, 7);
    EXPECT_EQ(XFRSTAT_DONE, 8);
    EXPECT_EQ(XFRSTAT_FLAVOUR, 9);
    EXPECT_EQ(XFRSTAT_FORMAT, 10);
    EXPECT_EQ(MAPFERRY_FREEBSD_PROG, 600100069u);
    EXPECT_EQ(MAPFERRY_FREEBSD_VERS, 1u);
}

// At most one suffix goes, so "a.db.db" gives "a.db", and a name that is nothing but a suffix
// stays whole.
TEST(FileMap, SuffixesOfDatabaseFiles)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"passwd.byname", "passwd.byname"},
        {"passwd.byname.db", "passwd.byname"},
        {"hosts.byaddr.dir", "hosts.byaddr"},
        {"hosts.byaddr.pag", "hosts.byaddr"},
        {"shadow.byname", "shadow.byname"},
        {".db", ".db"},
        {"a.db.db", "a.db"},
        {"", ""}};
    for (const auto &[file, map] : cases)
        EXPECT_EQ(file_map_name(file), map) << file;
}

// A transfer's answer is written by the daemon, which takes the call's id
// from the RPC library's connection record: a library that keeps it
// elsewhere must show here, not as transfers that wait on their callers.
TEST(Sender, LearnsTheCallId)
{
    xfr_send_init();
    EXPECT_TRUE(xfr_send_available());
}

}  // namespace
