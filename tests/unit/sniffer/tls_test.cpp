/*
 * Checks the TLS sniffer, which reads a handshake record holding a ClientHello. It returns
 * protocol "tls" with the server name as sent, or one of three errors: not a TLS header, not a
 * client hello, or undecided when more bytes could still change the answer. Inputs come from the
 * helpers' Hello builder wrapped by record(), and from a real ClientHello that OpenSSL writes into
 * a memory BIO. A table of cut and edited bodies pins down which malformation gives which error,
 * and ReadClientHello is tested directly on a bare body.
 */
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "sniff_helpers.h"
#include "sniffer/tls/sniffer.h"

namespace tarvex::sniffer::tls {
namespace {

using testing::Bytes;
using testing::Extension;
using testing::Hello;
using testing::record;
using testing::serverNameBody;

// The domain of a result, or the error's text.
std::string answer(const SniffAnswer& a) {
    // A result and an error both become one comparable string, so a table row can expect either
    // "tls <name>" or "error: <text>".
    if (!a) return "error: " + a.error().what();
    return (*a)->Protocol() + " " + (*a)->Domain();
}

TEST(TLSSniff, ReadsTheServerNameAsSent) {
    EXPECT_EQ(answer(Sniff(record(Hello{}.body()))), "tls Example.COM");
    // Extra bytes after the record do not matter.
    Bytes more = record(Hello{}.body());
    more.insert(more.end(), {0x17, 0x03, 0x03});
    EXPECT_EQ(answer(Sniff(more)), "tls Example.COM");
    // The minor version is not looked at.
    EXPECT_EQ(answer(Sniff(record(Hello{}.body(), 0x16, 3, 0x7f))), "tls Example.COM");
}

TEST(TLSSniff, ClientHelloFromOpenSSL) {
    // A client context with in-memory input and output BIOs lets the handshake write its
    // ClientHello without a socket.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // After SSL_set_bio the SSL object owns both BIOs, so SSL_free releases them and they are not
    // freed separately.
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "www.Sniff-Test.example");
    SSL_set_connect_state(ssl);
    EXPECT_LE(SSL_do_handshake(ssl), 0);  // wants the server's answer
    // BIO_pending gives the size of the hello waiting in the output BIO.
    Bytes hello(static_cast<size_t>(BIO_pending(out)));
    ASSERT_GT(hello.size(), 5u);
    ASSERT_EQ(BIO_read(out, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);

    EXPECT_EQ(answer(Sniff(hello)), "tls www.Sniff-Test.example");
    // Every strict prefix of the real hello, including the empty one, must be undecided and never
    // rejected.
    for (size_t n = 0; n < hello.size(); ++n) {
        SniffAnswer got = Sniff(std::span(hello).first(n));
        ASSERT_FALSE(got) << n;
        EXPECT_EQ(got.error(), ErrUndecided) << n;
    }
}

TEST(TLSSniff, EveryPrefixIsUndecided) {
    const Bytes whole = record(Hello{}.body());
    for (size_t n = 0; n < whole.size(); ++n) {
        SniffAnswer got = Sniff(std::span(whole).first(n));
        ASSERT_FALSE(got) << n;
        EXPECT_EQ(got.error(), ErrUndecided) << n;
    }
}

// A ClientHello body changed by `edit` before it is put in a record.
Bytes helloWith(void (*edit)(Hello&)) {
    Hello h;
    edit(h);
    return record(h.body());
}

struct Case {
    std::string_view name;
    Bytes in;
    std::string want;
};

TEST(TLSSniff, Answers) {
    const Bytes good = Hello{}.body();
    Bytes tooManyExtBytes = good;
    tooManyExtBytes.push_back(0);  // extensions length no longer matches what is left
    Bytes shortExtLength = good;
    // Dropping the last byte makes the declared extensions length exceed what remains.
    shortExtLength.resize(good.size() - 1);

    const std::string notTLS = "error: not TLS header", notHello = "error: not client hello",
                      undecided = "error: not enough information for making a decision";
    // Offsets in the hand-built bodies follow the ClientHello layout. 38 bytes of type, length,
    // version and random come first. Then come the session-ID length at index 38, the cipher-suite
    // length at 39 and 40, and the compression length at 41. So 42 bytes is the smallest body that
    // reaches the extensions length.
    const Case cases[] = {
        {"record type not handshake", record(good, 0x17), notTLS},
        {"major version not 3", record(good, 0x16, 2), notTLS},
        {"four bytes", {0x16, 3, 1, 0}, undecided},
        {"first byte alone decides", {0x15, 3, 1, 0, 0}, notTLS},
        {"record longer than received", [&] { Bytes r = record(good); r[4] += 1; return r; }(), undecided},
        {"body under 42 bytes", record(Bytes(41, 0)), undecided},
        {"session ID 33", helloWith([](Hello& h) { h.sessionID = 33; }), undecided},
        {"session ID 32", helloWith([](Hello& h) { h.sessionID = 32; }), "tls Example.COM"},
        {"session ID 0", helloWith([](Hello& h) { h.sessionID = 0; }), "tls Example.COM"},
        {"session ID past the body", [] { Bytes b(42, 0); b[38] = 10; return record(b); }(), undecided},
        {"odd cipher suites", helloWith([](Hello& h) { h.cipherSuites = 3; }), notHello},
        {"no cipher suites", helloWith([](Hello& h) { h.cipherSuites = 0; }), "tls Example.COM"},
        {"cipher suites past the body", [] { Bytes b(42, 0); b[39] = 0; b[40] = 4; return record(b); }(), notHello},
        {"no compression byte", [] { Bytes b(42, 0); b[38] = 1; return record(b); }(), undecided},
        {"compression past the body", [] { Bytes b(42, 0); b[41] = 5; return record(b); }(), undecided},
        {"no extensions length", [] { Bytes b(42, 0); return record(b); }(), notHello},
        {"one byte of extensions length", [] { Bytes b(43, 0); return record(b); }(), notHello},
        {"extensions length too small", record(tooManyExtBytes), notHello},
        {"extensions length too large", record(shortExtLength), notHello},
        {"no extensions", helloWith([](Hello& h) { h.extensions.clear(); }), notTLS},
        {"no server name", helloWith([](Hello& h) { h.extensions.erase(h.extensions.begin() + 1); }), notTLS},
        {"name with trailing dot", helloWith([](Hello& h) { h.extensions[1].body = serverNameBody("example.com."); }), notHello},
        {"empty name", helloWith([](Hello& h) { h.extensions[1].body = serverNameBody(""); }), "tls "},
        {"name of another type only", helloWith([](Hello& h) { h.extensions[1].body = serverNameBody("x", 1); }), notTLS},
        {"other type, then host name", helloWith([](Hello& h) {
             // An entry of name type 7 comes first; the second list's entries are appended without
             // that list's own two-byte length.
             Bytes body = serverNameBody("x", 7);
             Bytes second = serverNameBody("second.example");
             body.insert(body.end(), second.begin() + 2, second.end());
             // The list length is rewritten big-endian to cover both entries: the body size minus
             // the two length bytes themselves.
             body[0] = static_cast<uint8_t>((body.size() - 2) >> 8);
             body[1] = static_cast<uint8_t>(body.size() - 2);
             h.extensions[1].body = body;
         }), "tls second.example"},
        {"a later server-name extension", helloWith([](Hello& h) {
             // The first server-name extension holds only a non-host entry, so the name is taken
             // from the type-0 extension pushed after it.
             h.extensions[1].body = serverNameBody("x", 1);
             h.extensions.push_back({0, serverNameBody("late.example")});
         }), "tls late.example"},
        {"server name under 2 bytes", helloWith([](Hello& h) { h.extensions[1].body = {0}; }), notHello},
        {"list length off by one", helloWith([](Hello& h) { h.extensions[1].body[1] += 1; }), notHello},
        {"entry under 3 bytes", helloWith([](Hello& h) { h.extensions[1].body = {0, 2, 0, 0}; }), notHello},
        {"name longer than the list", helloWith([](Hello& h) { h.extensions[1].body[4] += 1; }), notHello},
    };
    // Cut-short fields split into two outcomes. A session ID or compression list running past the
    // body is undecided, as is a session-ID length of 33, while 32 and 0 pass. Cipher suites past
    // the body, or a missing extensions length, give "not client hello". A hello with no host-name
    // entry gives "not TLS header".
    for (const Case& c : cases) {
        EXPECT_EQ(answer(Sniff(c.in)), c.want) << c.name;
    }
}

TEST(TLSSniff, ExtensionLengthsAreChecked) {
    // An extension header cut short, and an extension longer than what is left, inside an
    // extensions block whose own length is right.
    Bytes body = Hello{}.body();
    // Subtracting the size of all extensions, each a four-byte header plus its body, from the body
    // size gives where the extension bytes start. The extensions length sits in the two bytes
    // before that.
    const size_t extStart = body.size() - [] {
        Hello h;
        Bytes ext;
        for (const Extension& e : h.extensions) ext.resize(ext.size() + 4 + e.body.size());
        return ext.size();
    }();
    Bytes cut(body.begin(), body.begin() + static_cast<ptrdiff_t>(extStart) - 2);
    // A new extensions length of 3 covers three bytes, one short of a four-byte extension header.
    testing::put16(cut, 3);
    cut.insert(cut.end(), {0, 0, 0});
    EXPECT_EQ(answer(Sniff(record(cut))), "error: not client hello");

    Bytes longer(body.begin(), body.begin() + static_cast<ptrdiff_t>(extStart) - 2);
    testing::put16(longer, 5);
    // Type 0 and an announced length of 9, followed by a single byte of data.
    longer.insert(longer.end(), {0, 0, 0, 9, 1});
    EXPECT_EQ(answer(Sniff(record(longer))), "error: not client hello");
}

TEST(ReadClientHello, SetsTheDomainOnlyOnSuccess) {
    SniffHeader h;
    // ReadClientHello takes the handshake body without the record header and fills the header's
    // domain.
    ASSERT_TRUE(ReadClientHello(Hello{}.body(), h));
    EXPECT_EQ(h.domain, "Example.COM");
    EXPECT_EQ(h.Protocol(), "tls");
    SniffHeader none;
    Result<void> r = ReadClientHello(Bytes(41, 0), none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrUndecided);
    // A body too short to decide leaves the domain untouched.
    EXPECT_EQ(none.domain, "");
}

}  // namespace
}  // namespace tarvex::sniffer::tls
