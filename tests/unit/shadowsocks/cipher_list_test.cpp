/*
 * Tests the shadowsocks key list and the search that picks a client's key from the first bytes of
 * its stream. CipherList keeps entries in recency order and hands out snapshots whose candidates
 * put keys last used from the client's address first. findAccessKey reads tcpTrialSize bytes, has
 * findEntry try the candidates on them, marks the winner as used and returns a reader that replays
 * what was read. The helpers build real AEAD stream starts, feed bytes through a counting reader
 * and run a coroutine to completion on its own io_context.
 */
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "shadowsocks/cipher_list.h"

namespace tarvex::shadowsocks {
namespace {

using asio::ip::make_address;

AeadCipher cipherOf(std::string_view name, std::string_view password) {
    auto c = PickAeadCipher(name, password);
    EXPECT_TRUE(c && *c);
    return **c;
}

// By default each ID gets its own password, "pw-" plus the ID, and an aes-256-gcm key.
std::shared_ptr<CipherEntry> entry(std::string id, std::string_view name = "aes-256-gcm", std::string password = "") {
    if (password.empty()) password = "pw-" + id;
    return MakeCipherEntry(std::move(id), cipherOf(name, password), password);
}

// The start of a real stream: salt, sealed length, sealed payload.
std::vector<uint8_t> streamStart(const AeadCipher& cipher, std::string_view payload) {
    // The first SaltSize bytes are the salt, from which the session AEAD is derived.
    std::vector<uint8_t> out(cipher.SaltSize());
    EXPECT_TRUE(randomBytes(out));
    auto aead = cipher.AeadForSalt(out);
    EXPECT_TRUE(aead);
    Nonce nonce{};
    // The 2-byte length is big-endian; the vector grows by kTagSize so seal can write the tag in
    // place after the sealed bytes.
    std::vector<uint8_t> len = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    len.resize(2 + kTagSize);
    aead->seal(nonce, len, 2);
    // Length and payload use consecutive nonces starting from zero, so they must be opened in that
    // order.
    incrementNonce(nonce);
    std::vector<uint8_t> body(payload.begin(), payload.end());
    body.resize(payload.size() + kTagSize);
    // For aes-128-gcm and a 32-byte payload the result is 16 + 18 + 48 = 66 bytes.
    aead->seal(nonce, body, payload.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Serves data in order, at most buf.size() bytes per read, and reports ErrEOF once all is
// consumed; reads counts every call, the EOF one included.
struct BytesReader : net::AsyncReader {
    explicit BytesReader(std::vector<uint8_t> d) : data(std::move(d)) {}
    std::vector<uint8_t> data;
    size_t offset = 0;
    size_t reads = 0;
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        ++reads;
        if (offset == data.size()) co_return fail(net::ErrEOF);
        size_t n = std::min(buf.size(), data.size() - offset);
        std::memcpy(buf.data(), data.data() + offset, n);
        offset += n;
        co_return n;
    }
};

// Runs the coroutine on a fresh io_context until it finishes; f.get() returns its value or
// rethrows what it threw.
template <typename T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

std::vector<std::string> ids(const CipherList::Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& h : s.candidates) out.push_back(h->entry->ID);
    return out;
}

TEST(CipherList, SnapshotOrderFollowsClientIPThenRecency) {
    CipherList list;
    for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(list.AddCipherEntry(entry(id)));
    const auto X = make_address("10.0.0.1");
    const auto Xmapped = make_address("::ffff:10.0.0.1");
    // With no client address the order is plain recency, which starts as insertion order.
    auto snap = list.SnapshotForClientIP(std::nullopt);
    EXPECT_EQ(ids(snap), (std::vector<std::string>{"A", "B", "C"}));

    // B last used from X (mark then move A back to the front from elsewhere).
    list.MarkUsedByClientIP(snap.candidates[1], X);
    // Marking moves an entry to the front of the recency order, so A is first overall again while
    // B keeps X as its last address.
    list.MarkUsedByClientIP(snap.candidates[0], make_address("10.9.9.9"));
    EXPECT_EQ(ids(list.SnapshotForClientIP(X)), (std::vector<std::string>{"B", "A", "C"}));
    // An IPv4-mapped IPv6 address counts as the same client as its IPv4 form.
    EXPECT_EQ(ids(list.SnapshotForClientIP(Xmapped)), (std::vector<std::string>{"B", "A", "C"}));

    list.MarkUsedByClientIP(snap.candidates[2], Xmapped);  // C found for X
    EXPECT_EQ(ids(list.SnapshotForClientIP(std::nullopt)), (std::vector<std::string>{"C", "A", "B"}));
    // C and B were both last used from X, so they come first, C ahead as the more recent; A
    // follows.
    EXPECT_EQ(ids(list.SnapshotForClientIP(X)), (std::vector<std::string>{"C", "B", "A"}));
    // The old snapshot's handle sees the entry's current state, so B still shows X from its mark.
    EXPECT_TRUE(matchesIP(*snap.candidates[1]->entry->lastClientIP, X));
}

TEST(CipherList, RemoveTakesTheEntryNearestTheFront) {
    CipherList list;
    auto first = entry("same");
    auto second = entry("same", "aes-128-gcm");
    ASSERT_TRUE(list.AddCipherEntry(first));
    ASSERT_TRUE(list.AddCipherEntry(second));
    // With two entries under one ID, the one added first sits nearer the front and is the one
    // removed.
    ASSERT_TRUE(list.RemoveCipherEntry("same"));
    auto snap = list.SnapshotForClientIP(std::nullopt);
    ASSERT_EQ(snap.candidates.size(), 1u);
    EXPECT_EQ(snap.candidates[0]->entry, second);
    auto missing = list.RemoveCipherEntry("nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "id could found");

    // A handle from an older snapshot survives removal and marking it moves nothing.
    ASSERT_TRUE(list.RemoveCipherEntry("same"));
    // The entry has left the list; marking its old handle must not put it back, as size 0 shows.
    list.MarkUsedByClientIP(snap.candidates[0], make_address("1.2.3.4"));
    EXPECT_EQ(list.size(), 0u);
}

TEST(CipherList, TrialSizeGrowsAndNeverShrinks) {
    CipherList list;
    EXPECT_EQ(list.SnapshotForClientIP(std::nullopt).tcpTrialSize, 0u);
    ASSERT_TRUE(list.AddCipherEntry(entry("a", "aes-128-gcm")));
    // The trial is the largest header lower bound seen so far: 16-byte salt + 2-byte length +
    // 16-byte tag = 34 for aes-128-gcm, then 32 + 2 + 16 = 50 once the 32-byte-salt chacha20 key
    // is added.
    EXPECT_EQ(list.SnapshotForClientIP(std::nullopt).tcpTrialSize, 34u);
    ASSERT_TRUE(list.AddCipherEntry(entry("b", "chacha20-ietf-poly1305")));
    EXPECT_EQ(list.SnapshotForClientIP(std::nullopt).tcpTrialSize, 50u);
    ASSERT_TRUE(list.RemoveCipherEntry("b"));
    // Removing b keeps 50, so the trial can stay above what the remaining keys need.
    EXPECT_EQ(list.SnapshotForClientIP(std::nullopt).tcpTrialSize, 50u);
    // Update sets it from the new list.
    ASSERT_TRUE(list.Update({entry("c", "aes-128-gcm")}));
    EXPECT_EQ(list.SnapshotForClientIP(std::nullopt).tcpTrialSize, 34u);
    EXPECT_EQ(ids(list.SnapshotForClientIP(std::nullopt)), (std::vector<std::string>{"c"}));

    // For both ciphers the upper bound is 16 more than the lower one.
    EXPECT_EQ(tcpHeaderBounds(cipherOf("aes-128-gcm", "p")).value(), (std::pair<size_t, size_t>{34, 50}));
    EXPECT_EQ(tcpHeaderBounds(cipherOf("aes-256-gcm", "p")).value(), (std::pair<size_t, size_t>{50, 66}));
}

TEST(FindAccessKey, EmptyListFailsWithoutReading) {
    CipherList list;
    BytesReader client({1, 2, 3});
    AccessKey key = run(findAccessKey(client, make_address("127.0.0.1"), list));
    ASSERT_TRUE(key.error);
    EXPECT_EQ(key.error->what(), "Could not find valid TCP cipher");
    // Nothing is read when there is no key to try.
    EXPECT_EQ(client.reads, 0u);
}

TEST(FindAccessKey, FindsMarksAndReplaysTheHeader) {
    CipherList list;
    auto small = entry("small", "aes-128-gcm");
    ASSERT_TRUE(list.AddCipherEntry(entry("big", "chacha20-ietf-poly1305")));
    ASSERT_TRUE(list.AddCipherEntry(small));
    // With a 32-byte-salt key present, 50 bytes are read even for the 16-byte-salt key.
    std::vector<uint8_t> stream = streamStart(small->Cipher, "hello, this is the first payload");
    const auto ip = make_address("192.0.2.7");
    BytesReader client(stream);
    AccessKey key = run(findAccessKey(client, ip, list));
    ASSERT_FALSE(key.error) << key.error->what();
    EXPECT_EQ(key.entry, small);
    EXPECT_EQ(key.salt, std::vector<uint8_t>(stream.begin(), stream.begin() + 16));
    // The reader holds all 50 bytes read for the trial, not just the 16-byte salt of the key that
    // matched; offset 50 shows nothing past the trial was read.
    EXPECT_EQ(key.reader->pending().size(), 50u);
    EXPECT_EQ(client.offset, 50u);
    // The reader hands on the whole stream from its first byte.
    std::vector<uint8_t> all(stream.size());
    ASSERT_TRUE(run(net::readFull(*key.reader, all)));
    EXPECT_EQ(all, stream);
    // Found keys move to the front and remember the client.
    auto snap = list.SnapshotForClientIP(std::nullopt);
    EXPECT_EQ(snap.candidates[0]->entry, small);
    EXPECT_TRUE(small->lastClientIP && *small->lastClientIP == ip);
}

TEST(FindAccessKey, Failures) {
    CipherList list;
    ASSERT_TRUE(list.AddCipherEntry(entry("a")));
    auto stranger = cipherOf("aes-256-gcm", "not a user");
    // With one aes-256-gcm key the trial is 50 bytes: no bytes gives EOF, 10 bytes gives
    // unexpected EOF partway through, and a full header sealed under another password or all zeros
    // opens with no key.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {{}, "Reading header failed after 0 bytes: EOF"},
        {std::vector<uint8_t>(10, 7), "Reading header failed after 10 bytes: unexpected EOF"},
        {streamStart(stranger, "x"), "Could not find valid TCP cipher"},
        {std::vector<uint8_t>(200, 0), "Could not find valid TCP cipher"},
    };
    for (const Case& c : cases) {
        BytesReader client(c.bytes);
        AccessKey key = run(findAccessKey(client, std::nullopt, list));
        ASSERT_TRUE(key.error);
        EXPECT_EQ(key.error->what(), c.error);
        EXPECT_EQ(key.entry, nullptr);
    }
}

TEST(FindEntry, SamePasswordFindsTheEarlierKeyAndScalesToManyKeys) {
    CipherList list;
    constexpr int kKeys = 100000;
    std::shared_ptr<CipherEntry> last;
    // Odd i uses aes-128-gcm, so the last key, 99999, has a 16-byte salt while the even keys set
    // the trial to 50 bytes.
    for (int i = 0; i < kKeys; ++i) {
        auto e = MakeCipherEntry(std::to_string(i), cipherOf(i % 2 ? "aes-128-gcm" : "aes-256-gcm", "p" + std::to_string(i)),
                                 "p" + std::to_string(i));
        ASSERT_TRUE(list.AddCipherEntry(e));
        last = e;
    }
    // The twin shares last's cipher and password and is added after it, so both open the stream
    // and the entry nearer the front must be returned.
    auto twin = MakeCipherEntry("twin", last->Cipher, "p99999");
    ASSERT_TRUE(list.AddCipherEntry(twin));
    auto snap = list.SnapshotForClientIP(std::nullopt);
    ASSERT_EQ(snap.candidates.size(), size_t{kKeys + 1});
    std::vector<uint8_t> first = streamStart(last->Cipher, "payload");
    // The stream is 16 + 18 + 23 = 57 bytes, cut to the 50-byte trial as findAccessKey would read
    // it.
    first.resize(snap.tcpTrialSize);
    auto found = findEntry(first, snap.candidates);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entry, last);
}

TEST(MakeCipherEntry, OnlyLongSaltsAreMarked) {
    // aes-128-gcm's 16-byte salt uses the plain random generator; aes-256-gcm's 32-byte salt gets
    // a generator whose salts IsServerSalt recognizes.
    EXPECT_EQ(entry("a", "aes-128-gcm")->SaltGenerator, RandomSaltGenerator());
    auto marked = entry("b", "aes-256-gcm");
    EXPECT_NE(marked->SaltGenerator, RandomSaltGenerator());
    std::vector<uint8_t> salt(32);
    ASSERT_TRUE(marked->SaltGenerator->GetSalt(salt));
    EXPECT_TRUE(marked->SaltGenerator->IsServerSalt(salt));
}

}  // namespace
}  // namespace tarvex::shadowsocks
