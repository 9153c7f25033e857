/*
 * Checks SOCKS address handling: parseSocksAddress over a byte buffer, readSocksAddress over a
 * stream that arrives in pieces, and encodeSocksAddress round-tripped through both. One case table
 * drives both the parse and the read tests; each input is a type byte, the address, then a
 * two-byte port. Truncated inputs must give ErrUnexpectedEOF and unknown type bytes a SOCKS error.
 * Complete inputs give host:port, and parsing also reports how many bytes the address took, so
 * trailing payload stays apart.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_conn.h"
#include "net/memory_stream.h"
#include "net/socks.h"

namespace tarvex::net {
namespace {

using tarvex::testing::bytes;
using tarvex::testing::run;

// Narrows each int to a byte, so the tables can be written as plain numbers.
std::vector<uint8_t> v(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }
std::vector<uint8_t> cat(std::vector<uint8_t> a, std::string_view b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

enum class Want { Ok, UnexpectedEOF, BadType };

struct AddressCase {
    const char* name;
    std::vector<uint8_t> input;
    Want want;
    std::string hostPort;  // when Ok
};

// The port is read high byte first: in IPv4BigEndianPort, 0x12 and 0x34 give 0x1234, which is
// 4660.
std::vector<AddressCase> addressCases() {
    std::vector<uint8_t> v6loop(16, 0);
    // Fifteen zero bytes and a final 1 form ::1.
    v6loop[15] = 1;
    const std::vector<uint8_t> v6doc = v({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    return {
        {"IPv4", v({1, 127, 0, 0, 1, 0x01, 0xbb}), Want::Ok, "127.0.0.1:443"},
        {"IPv4BigEndianPort", v({1, 10, 1, 2, 3, 0x12, 0x34}), Want::Ok, "10.1.2.3:4660"},
        {"IPv6Loopback", cat(cat(v({4}), v6loop), v({0x01, 0xbb})), Want::Ok, "[::1]:443"},
        {"IPv6", cat(cat(v({4}), v6doc), v({0xff, 0xff})), Want::Ok, "[2001:db8::1]:65535"},
        {"Domain", cat(cat(v({3, 11}), "example.com"), v({0, 80})), Want::Ok, "example.com:80"},
        {"Type5", v({5, 1, 2, 3, 4, 0, 80}), Want::BadType, ""},
        {"Type0", v({0}), Want::BadType, ""},
        {"IPv4Short", v({1, 127, 0, 0}), Want::UnexpectedEOF, ""},
        {"IPv4NoPortLowByte", v({1, 127, 0, 0, 1, 0x01}), Want::UnexpectedEOF, ""},
        {"IPv6Short", cat(v({4}), v6loop), Want::UnexpectedEOF, ""},
        {"DomainNoLength", v({3}), Want::UnexpectedEOF, ""},
        {"DomainShortName", cat(v({3, 11}), "examp"), Want::UnexpectedEOF, ""},
        {"DomainNoPort", cat(v({3, 3}), "abc"), Want::UnexpectedEOF, ""},
    };
}

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class SocksAddress : public ::testing::TestWithParam<AddressCase> {};

void expectOutcome(const AddressCase& c, const Result<std::string>& got) {
    switch (c.want) {
        case Want::Ok:
            ASSERT_TRUE(got) << got.error().what();
            EXPECT_EQ(*got, c.hostPort);
            break;
        case Want::UnexpectedEOF:
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().is(ErrUnexpectedEOF)) << got.error().what();
            break;
        case Want::BadType:
            ASSERT_FALSE(got);
            // Bad types are matched by exact message text, since no named error is checked for
            // them.
            EXPECT_EQ(got.error().what(), "SOCKS error: 8");
            break;
    }
}

TEST_P(SocksAddress, Parse) {
    const AddressCase& c = GetParam();
    // Bytes after the address belong to the payload and must not change the outcome.
    std::vector<uint8_t> data = c.want == Want::UnexpectedEOF ? c.input : cat(c.input, "PAYLOAD");
    Result<ParsedAddress> parsed = parseSocksAddress(data);
    Result<std::string> hostPort = fail(Error("unset"));
    if (parsed) hostPort = parsed->hostPort;
    else hostPort = fail(parsed.error());
    expectOutcome(c, hostPort);
    if (parsed) {
        // The reported size equals the address alone, so the payload is left out.
        EXPECT_EQ(parsed->size, c.input.size());
    }
}

TEST_P(SocksAddress, ReadLeavesThePayload) {
    const AddressCase& c = GetParam();
    const bool complete = c.want == Want::Ok;
    MemoryStream stream(complete ? cat(c.input, "PAYLOAD") : c.input);
    // Reads return 1 byte, then 2, so the reader must gather the address across several reads.
    stream.script({MemoryStream::upTo(1), MemoryStream::upTo(2)});  // arrives in pieces
    expectOutcome(c, run(readSocksAddress(stream)));
    if (complete) {
        // Exactly the 7 bytes of "PAYLOAD" remain, so the reader took nothing past the port.
        EXPECT_EQ(stream.unread(), 7u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SocksAddress, ::testing::ValuesIn(addressCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that ends before any byte gives plain ErrEOF, not ErrUnexpectedEOF, so "no address"
// differs from "cut short".
TEST(SocksAddressRead, EmptyStreamIsEOFAndReadErrorsPassThrough) {
    MemoryStream empty;
    empty.close();
    Result<std::string> r = run(readSocksAddress(empty));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrEOF));
    EXPECT_FALSE(r.error().is(ErrUnexpectedEOF));

    const Error broken("connection reset");
    MemoryStream cut(v({1, 127, 0}), false);
    // After 3 bytes the read fails; the stream's own error comes back unchanged rather than as an
    // EOF.
    cut.script({MemoryStream::upTo(3), MemoryStream::failWith(broken)});
    r = run(readSocksAddress(cut));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), broken);

    EXPECT_TRUE(parseSocksAddress({}).error().is(ErrUnexpectedEOF));
}

struct EncodeCase {
    std::string host;
    uint16_t port;
    uint8_t type;
    size_t size;
    std::string hostPort;
};

TEST(SocksAddressEncode, RoundTripsThroughParseAndRead) {
    const std::string longest(255, 'a');
    // Sizes are the type byte plus address plus port: 1+4+2 is 7, 1+16+2 is 19, 1+1+11+2 is 15.
    // The 255-character name gives 1+1+255+2, which is 259, kMaxSocksAddressSize.
    const std::vector<EncodeCase> cases = {
        {"1.2.3.4", 80, 1, 7, "1.2.3.4:80"},
        {"::1", 443, 4, 19, "[::1]:443"},
        {"2001:db8::1", 8388, 4, 19, "[2001:db8::1]:8388"},
        {"example.com", 65535, 3, 15, "example.com:65535"},
        {longest, 1, 3, kMaxSocksAddressSize, longest + ":1"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.hostPort);
        Result<std::vector<uint8_t>> enc = encodeSocksAddress(c.host, c.port);
        ASSERT_TRUE(enc);
        ASSERT_EQ(enc->size(), c.size);
        EXPECT_EQ((*enc)[0], c.type);
        Result<ParsedAddress> parsed = parseSocksAddress(*enc);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->hostPort, c.hostPort);
        MemoryStream stream(*enc);
        Result<std::string> read = run(readSocksAddress(stream));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.hostPort);
    }
    // A 256-character name is one more than the longest case, which encodes to
    // kMaxSocksAddressSize; it is refused, and so is an empty host.
    EXPECT_FALSE(encodeSocksAddress(std::string(256, 'a'), 1));
    EXPECT_FALSE(encodeSocksAddress("", 1));
}

}  // namespace
}  // namespace tarvex::net
