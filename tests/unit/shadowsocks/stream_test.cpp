/*
 * Checks the AEAD stream format end to end. Writer splits plaintext into chunks of at most 16383
 * bytes, each a sealed 2-byte length block followed by a sealed payload, with the salt written
 * once in front. ChunkReader and Reader parse such streams back. EvpDirection reimplements one
 * direction on plain OpenSSL with its own HKDF and nonce counter, so the writer's output is opened
 * independently and the readers are fed streams sealed independently. MemoryStream, ScatterSource
 * and GatherSink script and record I/O so the tests can check chunk boundaries, batching of reads
 * and writes, concurrent flushes, cancellation and error wording.
 */
#include "shadowsocks/stream.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <future>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/duplex.h"
#include "net/memory_stream.h"

namespace tarvex::shadowsocks {
namespace {

using Bytes = std::vector<uint8_t>;
using net::MemoryStream;

struct Suite {
    const char* name;
    CipherKind kind;
    const char* evpName;
    size_t keySize;
};
constexpr Suite kSuites[] = {
    {"aes-128-gcm", CipherKind::Aes128Gcm, "AES-128-GCM", 16},
    {"aes-256-gcm", CipherKind::Aes256Gcm, "AES-256-GCM", 32},
    {"chacha20-ietf-poly1305", CipherKind::Chacha20Poly1305, "ChaCha20-Poly1305", 32},
};
const Suite& kAes128 = kSuites[0];

// A deterministic byte pattern. The i >> 8 term makes each 256-byte stretch differ from the last,
// which i * 7 alone would repeat, and the seed tells payloads apart.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes keyOf(const Suite& s) { return pattern(s.keySize, 0x40); }
// Salt size equals key size, but never less than 16 bytes.
Bytes saltOf(const Suite& s) { return pattern(s.keySize < 16 ? 16 : s.keySize, 0x90); }
// Builds the cipher from a raw key, not from a password.
AeadCipher cipherOf(const Suite& s) { return AeadCipher(s.kind, keyOf(s)); }

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A fresh io_context for each task, run until it is done. future::get rethrows any exception the
// coroutine threw.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return done.get();
}

struct FixedSalt final : SaltGenerator {
    explicit FixedSalt(Bytes s) : salt(std::move(s)) {}
    Result<void> GetSalt(std::span<uint8_t> out) const override {
        // Copies the first out.size() bytes of the stored salt, so `out` must not be longer than
        // it.
        std::copy_n(salt.begin(), out.size(), out.begin());
        return {};
    }
    Bytes salt;
};

struct FailingSalt final : SaltGenerator {
    // Always fails with `cause`, so tests can find that exact error in the chain with is().
    Result<void> GetSalt(std::span<uint8_t>) const override { return fail(cause); }
    Error cause{"no entropy"};
};

// One direction of the stream format, written straight on OpenSSL (its own HKDF, its own nonce
// counter), so that the code under test is checked against an independent reading of the format.
class EvpDirection {
public:
    EvpDirection(const Suite& s, std::span<const uint8_t> salt) : ctx_(EVP_CIPHER_CTX_new()) {
        Bytes key = keyOf(s), subkey(s.keySize);
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
        char digest[] = "SHA1";
        char info[] = "ss-subkey";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
            OSSL_PARAM_construct_end(),
        };
        EXPECT_EQ(EVP_KDF_derive(kctx, subkey.data(), subkey.size(), params), 1);
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, s.evpName, nullptr);
        // Only the cipher and subkey are set here. The -1 leaves the direction alone, and each
        // seal or open re-initialises with its own nonce.
        EVP_CipherInit_ex(ctx_, c, nullptr, subkey.data(), nullptr, -1);
        EVP_CIPHER_free(c);
    }
    ~EvpDirection() { EVP_CIPHER_CTX_free(ctx_); }

    Bytes seal(std::span<const uint8_t> plain) {
        Bytes out(plain.size() + 16);
        int len = 0;
        // Each call takes the next nonce, so blocks must be sealed in stream order.
        EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nextNonce().data());
        EVP_EncryptUpdate(ctx_, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx_, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
        return out;
    }

    // `sealed` must hold at least the 16-byte tag. The nonce is used up even when authentication
    // fails, so after a failed open the counter no longer matches the stream.
    std::optional<Bytes> open(std::span<const uint8_t> sealed) {
        Bytes out(sealed.size() - 16);
        int len = 0;
        EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nextNonce().data());
        EVP_DecryptUpdate(ctx_, out.data(), &len, sealed.data(), static_cast<int>(out.size()));
        // The tag must be set before Final, which does the check.
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + out.size()));
        if (EVP_DecryptFinal_ex(ctx_, out.data() + len, &len) != 1) return std::nullopt;
        return out;
    }

private:
    // The counter is little-endian in the first 8 bytes and the last 4 stay zero. For example,
    // count 256 gives 00 01 00 ….
    std::array<uint8_t, 12> nextNonce() {
        std::array<uint8_t, 12> n{};
        for (size_t i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(count_ >> (8 * i));
        ++count_;
        return n;
    }
    EVP_CIPHER_CTX* ctx_;
    uint64_t count_ = 0;
};

// A sealed stream whose chunks carry the given raw length fields and payloads.
struct RawChunk {
    uint16_t lengthField;
    Bytes payload;
};
// Salt first. Then each chunk is a length block and a payload block, sealed with consecutive
// nonces. The raw length field may carry any bits, including ones the reader masks off.
Bytes evpSeal(const Suite& s, const std::vector<RawChunk>& chunks) {
    Bytes salt = saltOf(s), out = salt;
    EvpDirection dir(s, salt);
    for (const RawChunk& c : chunks) {
        uint8_t len[2] = {static_cast<uint8_t>(c.lengthField >> 8), static_cast<uint8_t>(c.lengthField)};
        Bytes l = dir.seal(len), p = dir.seal(c.payload);
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes evpSeal(const Suite& s, const std::vector<Bytes>& payloads) {
    std::vector<RawChunk> chunks;
    // The length field is just the payload size, so payloads over 65535 bytes would wrap.
    for (const Bytes& p : payloads) chunks.push_back({static_cast<uint16_t>(p.size()), p});
    return evpSeal(s, chunks);
}

// The payloads of a whole sealed stream; a test failure if it does not open to its end.
std::vector<Bytes> evpOpen(const Suite& s, std::span<const uint8_t> stream) {
    std::vector<Bytes> payloads;
    size_t saltSize = s.keySize < 16 ? 16 : s.keySize;
    if (stream.size() < saltSize) {
        ADD_FAILURE() << "stream shorter than its salt";
        return payloads;
    }
    EvpDirection dir(s, stream.first(saltSize));
    size_t at = saltSize;
    while (at < stream.size()) {
        // A length block needs 18 bytes: 2 of length and a 16-byte tag.
        if (stream.size() - at < 18) {
            ADD_FAILURE() << "cut length block at " << at;
            break;
        }
        std::optional<Bytes> len = dir.open(stream.subspan(at, 18));
        if (!len) {
            ADD_FAILURE() << "length block at " << at << " does not open";
            break;
        }
        // The top two bits are dropped, so 0xC005 reads as 5 and a payload is at most 0x3FFF =
        // 16383 bytes.
        size_t n = ((size_t{(*len)[0]} << 8) | (*len)[1]) & 0x3FFF;
        at += 18;
        if (stream.size() - at < n + 16) {
            ADD_FAILURE() << "cut payload block at " << at;
            break;
        }
        std::optional<Bytes> payload = dir.open(stream.subspan(at, n + 16));
        if (!payload) {
            ADD_FAILURE() << "payload block at " << at << " does not open";
            break;
        }
        payloads.push_back(*payload);
        at += n + 16;
    }
    return payloads;
}

std::vector<size_t> sizesOf(const std::vector<Bytes>& payloads) {
    std::vector<size_t> sizes;
    for (const Bytes& p : payloads) sizes.push_back(p.size());
    return sizes;
}

Bytes joined(const std::vector<Bytes>& payloads) {
    Bytes all;
    for (const Bytes& p : payloads) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every sink write is one whole chunk, the first with the salt in front.
void expectOneWritePerChunk(const Suite& s, const MemoryStream& sink, const std::vector<size_t>& payloadSizes) {
    ASSERT_EQ(sink.writes().size(), payloadSizes.size());
    size_t saltSize = saltOf(s).size();
    for (size_t i = 0; i < payloadSizes.size(); ++i) {
        // The first write also carries the salt. For example, a 5-byte payload after a 16-byte
        // salt is 16 + 18 + 5 + 16 = 55 bytes.
        EXPECT_EQ(sink.writes()[i].size(), (i == 0 ? saltSize : 0) + 18 + payloadSizes[i] + 16) << "write " << i;
    }
    if (!payloadSizes.empty()) {
        Bytes salt = saltOf(s);
        EXPECT_TRUE(std::equal(salt.begin(), salt.end(), sink.writes()[0].begin()));
    }
}

std::unique_ptr<Writer> newWriter(const Suite& s, net::AsyncWriter& sink) {
    auto w = std::make_unique<Writer>(sink, cipherOf(s));
    w->SetSaltGenerator(std::make_shared<FixedSalt>(saltOf(s)));
    return w;
}

// Reads chunks until an error; returns the payloads and that error.
std::pair<std::vector<Bytes>, Error> readAllChunks(ChunkReader& reader) {
    std::vector<Bytes> payloads;
    std::optional<Error> end = run([&]() -> asio::awaitable<std::optional<Error>> {
        for (;;) {
            auto chunk = co_await reader.ReadChunk();
            if (!chunk) co_return chunk.error();
            payloads.emplace_back(chunk->begin(), chunk->end());
        }
    }());
    return {payloads, *end};
}

// ---- Writer ----

TEST(StreamWriter, ChunkBoundariesFollowWritesAndTheLargestPayload) {
    struct Case {
        std::vector<size_t> writes;
        std::vector<size_t> chunks;
    } cases[] = {
        {{0}, {}},
        {{1}, {1}},
        {{16383}, {16383}},
        {{16384}, {16383, 1}},
        {{40000}, {16383, 16383, 7234}},
        {{5, 0, 7}, {5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.writes));
        MemoryStream sink;
        auto w = newWriter(kAes128, sink);
        Bytes plain;
        for (size_t n : c.writes) {
            // Seeding with the running size makes each write's bytes differ, so a reordering would
            // show.
            Bytes data = pattern(n, static_cast<uint8_t>(plain.size()));
            EXPECT_EQ(run(w->write(data)).value(), n);
            plain.insert(plain.end(), data.begin(), data.end());
        }
        expectOneWritePerChunk(kAes128, sink, c.chunks);
        if (c.chunks.empty()) continue;
        std::vector<Bytes> payloads = evpOpen(kAes128, sink.written());
        EXPECT_EQ(sizesOf(payloads), c.chunks);
        EXPECT_EQ(joined(payloads), plain);
    }
}

TEST(StreamWriter, ReadFromMakesOneChunkPerSourceRead) {
    Bytes plain = pattern(20000);
    MemoryStream source(plain);
    // Reads of up to 3, 0 and 1000 bytes, then as much as asked. The empty read makes no chunk,
    // and what follows fills a whole chunk and leaves 614 bytes.
    source.script({MemoryStream::upTo(3), MemoryStream::upTo(0), MemoryStream::upTo(1000)});
    MemoryStream sink;
    auto w = newWriter(kAes128, sink);
    EXPECT_EQ(run(w->ReadFrom(source)).n, static_cast<int64_t>(plain.size()));
    std::vector<size_t> chunks = {3, 1000, 16383, 20000 - 3 - 1000 - 16383};
    expectOneWritePerChunk(kAes128, sink, chunks);
    EXPECT_EQ(joined(evpOpen(kAes128, sink.written())), plain);

    MemoryStream empty(Bytes{}), sink2;
    auto w2 = newWriter(kAes128, sink2);
    EXPECT_EQ(run(w2->ReadFrom(empty)).n, 0);
    // An empty source produces no write at all, so the salt is sent only together with the first
    // chunk.
    EXPECT_EQ(sink2.writeCalls(), 0u);  // not even the salt
}

// Hands out `data` in reads of at most the scripted sizes (then as much as asked); a scatter read
// fills its buffers in order, as a socket does.
struct ScatterSource final : net::AsyncReader {
    Bytes data;
    std::vector<size_t> limits;
    size_t at = 0, step = 0;
    // Caps a read by the room offered, by what is left and by the next scripted limit, if any
    // remain.
    size_t take(size_t room) {
        size_t n = std::min(room, data.size() - at);
        if (step < limits.size()) n = std::min(n, limits[step++]);
        return n;
    }
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        std::array<std::span<uint8_t>, 1> one = {buf};
        co_return co_await readv(one);
    }
    asio::awaitable<Result<size_t>> readv(std::span<const std::span<uint8_t>> bufs) override {
        // End of data is reported as ErrEOF only once everything has been handed out.
        if (at == data.size()) co_return fail(net::ErrEOF);
        size_t room = 0;
        for (auto b : bufs) room += b.size();
        size_t n = take(room), done = 0;
        for (auto b : bufs) {
            // Fills the buffers in order and stops at n bytes in total.
            size_t k = std::min(b.size(), n - done);
            std::copy_n(data.begin() + static_cast<ptrdiff_t>(at + done), k, b.begin());
            done += k;
        }
        at += n;
        co_return n;
    }
};

TEST(StreamWriter, BusyReadFromSealsSeveralChunksPerReadAndWrite) {
    constexpr size_t M = 16383;
    struct Case {
        const char* name;
        std::vector<size_t> reads;                // source read limits; the last one runs to the end
        std::vector<std::vector<size_t>> writes;  // payload sizes of the chunks in each sink write
    } cases[] = {
        {"reads that never fill a chunk stay one chunk each", {M - 1, 5, M - 1}, {{M - 1}, {5}, {M - 1}}},
        {"a full chunk makes later reads span several", {M, 4 * M + 9}, {{M}, {M, M, M, M}, {9}}},
        {"partial runs end in a short chunk", {100, M, 2 * M + 1, 7}, {{100}, {M}, {M, M, 1}, {7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t size = 0;
        for (const auto& w : c.writes)
            for (size_t n : w) size += n;
        ScatterSource source;
        source.data = pattern(size, 3);
        source.limits = c.reads;
        MemoryStream sink;
        auto w = newWriter(kAes128, sink);
        EXPECT_EQ(run(w->ReadFrom(source)).n, static_cast<int64_t>(size));
        ASSERT_EQ(sink.writes().size(), c.writes.size());
        std::vector<size_t> chunks;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            // Only the first sink write carries the salt.
            size_t expected = i == 0 ? saltOf(kAes128).size() : 0;
            for (size_t n : c.writes[i]) expected += 18 + n + 16;
            EXPECT_EQ(sink.writes()[i].size(), expected) << "write " << i;
            chunks.insert(chunks.end(), c.writes[i].begin(), c.writes[i].end());
        }
        std::vector<Bytes> payloads = evpOpen(kAes128, sink.written());
        EXPECT_EQ(sizesOf(payloads), chunks);
        EXPECT_EQ(joined(payloads), source.data);
    }
}

TEST(StreamWriter, NonceCounterRunsAcrossChunksAndCarriesBothWays) {
    // The 128th chunk seals its payload with counter 255; the next length block needs the carry.
    for (const Suite& s : kSuites) {
        SCOPED_TRACE(s.name);
        MemoryStream sink;
        auto w = newWriter(s, sink);
        std::vector<Bytes> sent;
        for (size_t i = 0; i < 130; ++i) {
            // Payloads of 1 to 3 bytes. 130 chunks use 260 nonces, so the counter's low byte
            // overflows.
            sent.push_back(pattern(1 + i % 3, static_cast<uint8_t>(i)));
            ASSERT_TRUE(run(w->write(sent.back())));
        }
        // evpOpen checks the writer's nonce sequence. The evpSeal and ChunkReader pair below
        // checks the reader's sequence.
        EXPECT_EQ(evpOpen(s, sink.written()), sent);

        MemoryStream source(evpSeal(s, sent));
        ChunkReader reader(source, cipherOf(s));
        auto [payloads, end] = readAllChunks(reader);
        EXPECT_EQ(payloads, sent);
        // A stream that ends at a chunk boundary ends with a plain ErrEOF.
        EXPECT_TRUE(end == net::ErrEOF) << end.what();
    }
}

TEST(StreamWriter, LazyWriteKeepsBytesUntilFullFlushOrNextWrite) {
    MemoryStream sink;
    auto w = newWriter(kAes128, sink);
    Bytes lazy = pattern(20000), more = pattern(100, 9);
    // The whole 20000 bytes are accepted, but only one full chunk is sent and 3617 bytes stay
    // held.
    EXPECT_EQ(run(w->LazyWrite(lazy)).value(), 20000u);
    expectOneWritePerChunk(kAes128, sink, {16383});
    EXPECT_EQ(run(w->write(more)).value(), 100u);
    // The held 3617 bytes and the 100 new ones go out together as one chunk of 3717.
    expectOneWritePerChunk(kAes128, sink, {16383, 3717});
    EXPECT_EQ(joined(evpOpen(kAes128, sink.written())), concat({lazy, more}));

    MemoryStream sink2;
    auto w2 = newWriter(kAes128, sink2);
    // Flush before the first write sends nothing, not even the salt.
    ASSERT_TRUE(run(w2->Flush()));  // before first use: nothing
    EXPECT_EQ(run(w2->LazyWrite(pattern(10))).value(), 10u);
    // 10 + 16373 = 16383 fills exactly one chunk, and it is still held until Flush.
    EXPECT_EQ(run(w2->LazyWrite(pattern(16373))).value(), 16373u);  // exactly full: still kept
    EXPECT_EQ(sink2.writeCalls(), 0u);
    ASSERT_TRUE(run(w2->Flush()));
    // A second Flush finds nothing pending and adds no write.
    ASSERT_TRUE(run(w2->Flush()));
    expectOneWritePerChunk(kAes128, sink2, {16383});
}

TEST(StreamWriter, FlushFromAnotherCoroutineWhileReadFromWaits) {
    // The first pass of ReadFrom reads behind the pending bytes and their tag room, so a Flush that
    // seals them meanwhile cannot be corrupted by the bytes that arrive while its send is slow.
    MemoryStream sink, source;
    auto w = newWriter(kAes128, sink);
    asio::io_context io;
    std::optional<net::CopyResult> readFrom;
    std::optional<Result<void>> flushed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The 5 bytes stay pending while ReadFrom waits on the empty source.
            co_await w->LazyWrite(pattern(5));
            readFrom = co_await w->ReadFrom(source);
        },
        asio::detached);
    // Runs until ReadFrom is blocked on its source read.
    io.poll();
    // From here on the sink holds sends, so the Flush started next stalls while it holds the
    // writer's lock.
    sink.holdWrites();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { flushed = co_await w->Flush(); }, asio::detached);
    io.poll();
    // 16378 bytes bring the buffer to exactly one chunk when added to the 5 pending bytes.
    source.feed(pattern(16383 - 5, 3));  // fills the region up to the end of the buffer
    source.close();
    io.poll();
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(readFrom);  // waits for the lock that the slow Flush holds
    sink.releaseWrites();
    io.run();
    ASSERT_TRUE(flushed && *flushed);
    ASSERT_TRUE(readFrom);
    EXPECT_FALSE(readFrom->error);
    // ReadFrom counts only the bytes it read itself, not the 5 written lazily and sent by Flush.
    EXPECT_EQ(readFrom->n, 16378);
    expectOneWritePerChunk(kAes128, sink, {5, 16378});
    EXPECT_EQ(evpOpen(kAes128, sink.written()), (std::vector<Bytes>{pattern(5), pattern(16378, 3)}));
}

TEST(StreamWriter, FlushesFromAnotherThreadKeepTheStreamWhole) {
    // Two threads: one writes lazily and eagerly in turn, the other flushes at random moments.
    MemoryStream sink;
    auto w = newWriter(kAes128, sink);
    Bytes plain;
    std::mt19937 rng(7);
    std::vector<std::pair<Bytes, bool>> steps;  // bytes, lazily?
    for (int i = 0; i < 300; ++i) {
        // Sizes of 1 to 20000 bytes. Even-numbered steps write lazily and the others eagerly.
        steps.emplace_back(pattern(1 + rng() % 20000, static_cast<uint8_t>(i)), i % 2 == 0);
        plain.insert(plain.end(), steps.back().first.begin(), steps.back().first.end());
    }
    asio::io_context io;
    // Atomic, because the flusher on the other thread reads it.
    std::atomic<bool> writing = true;
    std::optional<Error> failure;
    // Each coroutine runs on its own strand, and with io.run on two threads the writer and the
    // flusher can really run at once. Only the Writer keeps the stream whole.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            for (auto& [bytes, lazily] : steps) {
                Result<size_t> n = 0;
                if (lazily) n = co_await w->LazyWrite(bytes);
                else n = co_await w->write(bytes);
                if (!n) failure = n.error();
            }
            writing = false;
        },
        asio::detached);
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            while (writing) {
                co_await w->Flush();
                co_await asio::post(asio::use_awaitable);  // let the writer in
            }
            // A last Flush after the writer finishes sends whatever the final lazy write left
            // held.
            co_await w->Flush();
        },
        asio::detached);
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    EXPECT_FALSE(failure);
    EXPECT_EQ(joined(evpOpen(kAes128, sink.written())), plain);
}

TEST(StreamWriter, Failures) {
    Error sinkDown("broken pipe"), sourceDown("connection reset by peer");
    auto salts = std::make_shared<FailingSalt>();
    struct Case {
        const char* name;
        size_t input;
        bool failSalt;
        size_t sinkOkWrites;
        const Error& end;
        std::string text;
        size_t total;
    } cases[] = {
        {"salt", 10, true, 9, net::ErrEOF, "failed to generate salt: no entropy", 0},
        {"sink", 16383 + 10, false, 1, net::ErrEOF, "Failed to read payload: broken pipe", 16383 + 10},
        {"source", 10, false, 9, sourceDown, "Failed to read payload: connection reset by peer", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream sink, source(pattern(c.input), false);
        source.close(c.end);
        sink.failWrites(sinkDown, c.sinkOkWrites);
        auto w = newWriter(kAes128, sink);
        if (c.failSalt) w->SetSaltGenerator(salts);
        // Starts at 99 to show that ReadFrom sets the count rather than adding to it.
        size_t total = 99;
        Result<size_t> r = run(w->ReadFrom(source, total));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), c.text);
        // Checks that the cause is kept in the chain: the salt error, the sink's error when only
        // one write succeeds, and otherwise the source's error.
        EXPECT_TRUE(r.error().is(c.failSalt ? salts->cause : c.sinkOkWrites == 1 ? sinkDown : sourceDown));
        EXPECT_EQ(total, c.total);
    }
}

// ---- Reader ----

TEST(StreamReader, OpensStreamsOfAnIndependentSealerAndTheWriterOpensForIt) {
    for (const Suite& s : kSuites) {
        SCOPED_TRACE(s.name);
        // Top bits of the length field are ignored; 0 is an empty chunk.
        std::vector<RawChunk> raw = {
            {7, pattern(7)}, {0xC005, pattern(5, 2)}, {0, {}}, {16383, pattern(16383, 3)}, {0x4001, pattern(1, 4)}};
        MemoryStream source(evpSeal(s, raw));
        ChunkReader reader(source, cipherOf(s));
        auto [payloads, end] = readAllChunks(reader);
        EXPECT_TRUE(end == net::ErrEOF) << end.what();
        ASSERT_EQ(payloads.size(), raw.size());
        for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(payloads[i], raw[i].payload) << i;

        // And the other way round.
        MemoryStream sink;
        Bytes plain = pattern(40000, 5);
        ASSERT_TRUE(run(newWriter(s, sink)->write(plain)));
        EXPECT_EQ(joined(evpOpen(s, sink.written())), plain);
    }
}

TEST(StreamReader, ReadCopiesPiecewiseAndWriteToHandsOnWholeChunks) {
    std::vector<Bytes> chunks = {pattern(10), {}, pattern(3, 7), pattern(16383, 9)};
    Bytes sealed = evpSeal(kAes128, chunks);

    MemoryStream source(sealed);
    Reader reader(source, cipherOf(kAes128));
    std::vector<size_t> counts;
    Bytes got;
    std::optional<Error> end = run([&]() -> asio::awaitable<std::optional<Error>> {
        std::array<uint8_t, 4> buf;
        for (;;) {
            Result<size_t> n = co_await reader.read(buf);
            if (!n) co_return n.error();
            counts.push_back(*n);
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
    }());
    EXPECT_TRUE(*end == net::ErrEOF);
    EXPECT_EQ(got, joined(chunks));
    // A 4-byte buffer takes the 10-byte chunk as 4, 4, 2. The empty chunk yields a zero-length
    // read, then 3 follows, so a read never spans two chunks.
    EXPECT_EQ((std::vector<size_t>(counts.begin(), counts.begin() + 5)), (std::vector<size_t>{4, 4, 2, 0, 3}));

    MemoryStream source2(sealed), sink;
    Reader reader2(source2, cipherOf(kAes128));
    EXPECT_EQ(run(reader2.WriteTo(sink)).n, static_cast<int64_t>(got.size()));
    // WriteTo hands on one write per non-empty chunk and skips the empty chunk.
    EXPECT_EQ(sink.writes(), (std::vector<Bytes>{chunks[0], chunks[2], chunks[3]}));

    MemoryStream source3(sealed), failing;
    failing.failWrites(Error("sink closed"), 2);
    Reader reader3(source3, cipherOf(kAes128));
    size_t total = 0;
    Result<size_t> r = run(reader3.WriteTo(failing, total));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "sink closed");
    // Two writes succeed, 10 and 3 bytes, so total is 13 when the write of the 16383-byte chunk
    // fails.
    EXPECT_EQ(total, 13u);
}

// Records each write and gather write as the payload sizes it carried.
struct GatherSink final : net::AsyncWriter {
    std::vector<std::vector<size_t>> calls;
    Bytes got;
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
        std::array<std::span<const uint8_t>, 1> one = {data};
        co_return co_await writev(one);
    }
    asio::awaitable<Result<size_t>> writev(std::span<const std::span<const uint8_t>> parts) override {
        calls.emplace_back();
        size_t n = 0;
        for (auto p : parts) {
            calls.back().push_back(p.size());
            got.insert(got.end(), p.begin(), p.end());
            n += p.size();
        }
        co_return n;
    }
};

TEST(StreamReader, BulkCopyGathersChunksReadAheadOnceReadsKeepTheBufferFull) {
    // C is one full chunk on the wire: 18 + 16383 + 16 = 16417 bytes.
    constexpr size_t M = 16383, C = 18 + M + 16;
    const std::vector<Bytes> chunks = {pattern(M, 1), pattern(M, 2), pattern(M, 3), pattern(M, 4), pattern(M, 5),
                                       pattern(M, 6), {},            pattern(7, 7), pattern(M, 8), pattern(1, 9)};
    struct Case {
        const char* name;
        std::optional<size_t> readLimit;  // every source read at most this much
        std::vector<std::vector<size_t>> calls;
        size_t largestRead;
    } cases[] = {
        // The first read fills the one-chunk buffer; then it holds four chunks.
        {"busy source", std::nullopt, {{M}, {M, M, M, M}, {M, 7, M, 1}}, 4 * C},
        // Reads that never bring a whole chunk keep the buffer at one chunk.
        {"slow source", 10000, {{M}, {M}, {M}, {M}, {M}, {M}, {7}, {M}, {1}}, C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScatterSource source;
        source.data = evpSeal(kAes128, chunks);
        // 1000 limits are more than the reads the stream needs.
        if (c.readLimit) source.limits.assign(1000, *c.readLimit);
        size_t largest = 0;
        struct Asked final : net::AsyncReader {
            ScatterSource& inner;
            size_t& largest;
            Asked(ScatterSource& i, size_t& l) : inner(i), largest(l) {}
            asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
                largest = std::max(largest, buf.size());
                co_return co_await inner.read(buf);
            }
        } asked(source, largest);
        Reader reader(asked, cipherOf(kAes128));
        GatherSink sink;
        EXPECT_EQ(run(reader.WriteTo(sink)).n, static_cast<int64_t>(joined(chunks).size()));
        EXPECT_EQ(sink.calls, c.calls);
        EXPECT_TRUE(sink.got == joined(chunks));
        EXPECT_EQ(largest, c.largestRead);
    }

    // A bad chunk behind good ones read ahead with it: the good ones are handed on first.
    Bytes sealed = evpSeal(kAes128, std::vector<Bytes>{pattern(10), pattern(20), pattern(30)});
    // Flips the last tag byte of the third payload block.
    sealed.back() ^= 1;
    MemoryStream source(sealed);
    Reader reader(source, cipherOf(kAes128));
    GatherSink sink;
    size_t total = 0;
    Result<size_t> r = run(reader.WriteTo(sink, total));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAuthFailed));
    // The two good chunks read ahead with the bad one are sent first, in one gather write, before
    // the error is returned.
    EXPECT_EQ(sink.calls, (std::vector<std::vector<size_t>>{{10, 20}}));
    EXPECT_EQ(total, 30u);
}

TEST(StreamReader, EndsOfStreamAreToldApart) {
    Bytes sealed = evpSeal(kAes128, std::vector<Bytes>{pattern(5), pattern(6)});
    // S is the 16-byte AES-128 salt, and chunk1 = 16 + 18 + 5 + 16 = 55, the end of the first
    // chunk.
    const size_t S = 16, chunk1 = S + 18 + 5 + 16;
    struct Case {
        const char* where;
        size_t cut;
        size_t chunks;
        const Error& end;
    } cases[] = {
        {"empty stream", 0, 0, net::ErrEOF},
        {"inside salt", 5, 0, net::ErrUnexpectedEOF},
        {"after salt", S, 0, net::ErrEOF},
        {"inside length block", S + 1, 0, net::ErrUnexpectedEOF},
        {"after length block", S + 18, 0, net::ErrUnexpectedEOF},
        {"inside payload block", S + 18 + 20, 0, net::ErrUnexpectedEOF},
        {"after a whole chunk", chunk1, 1, net::ErrEOF},
        {"inside second payload", sealed.size() - 1, 1, net::ErrUnexpectedEOF},
        {"at the end", sealed.size(), 2, net::ErrEOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        MemoryStream source{std::span<const uint8_t>(sealed).first(c.cut)};
        // A first read of only 3 bytes must not change where the stream is judged to end.
        source.script({MemoryStream::upTo(3)});  // a short first read must not matter
        ChunkReader reader(source, cipherOf(kAes128));
        auto [payloads, end] = readAllChunks(reader);
        EXPECT_EQ(payloads.size(), c.chunks);
        EXPECT_TRUE(end == c.end) << end.what();
    }
}

TEST(StreamReader, BadBlocksAndFailingSources) {
    Bytes sealed = evpSeal(kAes128, std::vector<Bytes>{pattern(5)});
    const size_t S = 16;
    Error reset("connection reset by peer");
    struct Case {
        const char* where;
        size_t flip;  // byte to corrupt, or the cut where the source fails
        bool corrupt;
        std::string text;
    } cases[] = {
        {"salt byte", 3, true, "failed to read payload size: failed to decrypt: message authentication failed"},
        {"length byte", S + 1, true, "failed to read payload size: failed to decrypt: message authentication failed"},
        {"length tag", S + 17, true, "failed to read payload size: failed to decrypt: message authentication failed"},
        {"payload byte", S + 18, true, "failed to decrypt: message authentication failed"},
        {"payload tag", sealed.size() - 1, true, "failed to decrypt: message authentication failed"},
        {"source in salt", 4, false, "failed to read salt: connection reset by peer"},
        {"source in length", S + 2, false, "failed to read payload size: connection reset by peer"},
        {"source in payload", S + 20, false, "connection reset by peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Bytes input = sealed;
        if (c.corrupt) input[c.flip] ^= 0x20;
        // A corrupt case feeds the whole input before the reset. A source case cuts at the given
        // offset, so the reset arrives mid-field.
        MemoryStream source{std::span<const uint8_t>(input).first(c.corrupt ? input.size() : c.flip), false};
        source.close(reset);
        ChunkReader reader(source, cipherOf(kAes128));
        auto [payloads, err] = readAllChunks(reader);
        EXPECT_TRUE(payloads.empty());
        EXPECT_EQ(err.what(), c.text);
        EXPECT_TRUE(err.is(c.corrupt ? ErrAuthFailed : reset));
    }
}

TEST(StreamReader, CancelledReadResumesAtTheSameOffset) {
    std::vector<Bytes> chunks = {pattern(300), pattern(16383, 4), pattern(9, 8)};
    Bytes sealed = evpSeal(kAes128, chunks);
    const size_t S = 16, chunk1 = S + 18 + 300 + 16;
    // Cuts inside and after the salt, inside and after the first length block, inside the first
    // payload, and deep inside the second payload.
    for (size_t cut : {size_t{0}, size_t{7}, S, S + 5, S + 18, S + 18 + 100, chunk1 + 18 + 9000}) {
        SCOPED_TRACE(cut);
        MemoryStream source{std::span<const uint8_t>(sealed).first(cut), false};
        ChunkReader reader(source, cipherOf(kAes128));
        std::vector<Bytes> got;
        std::optional<Error> stop;
        auto collect = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto chunk = co_await reader.ReadChunk();
                if (!chunk) {
                    stop = chunk.error();
                    co_return;
                }
                got.emplace_back(chunk->begin(), chunk->end());
            }
        };

        // A deadline cancels the read that waits for more bytes.
        asio::io_context io;
        asio::cancellation_signal deadline;
        asio::co_spawn(io, collect(), asio::bind_cancellation_slot(deadline.slot(), asio::detached));
        // Runs until the reader waits for bytes past the cut.
        io.poll();
        EXPECT_FALSE(stop);
        // Terminal cancellation must end the pending read with ErrCanceled.
        deadline.emit(asio::cancellation_type::terminal);
        io.poll();
        ASSERT_TRUE(stop);
        EXPECT_TRUE(*stop == net::ErrCanceled) << stop->what();

        // So does a connection's read deadline.
        source.script({MemoryStream::failWith(net::ErrTimeout)});
        source.feed(std::span<const uint8_t>(sealed).subspan(cut));
        source.close();
        run(collect());
        EXPECT_TRUE(*stop == net::ErrTimeout) << stop->what();

        // A third run on the same reader reads to the end. `got` collects across all runs and must
        // equal the chunks, so no byte was lost or read twice at any cut.
        run(collect());
        EXPECT_TRUE(*stop == net::ErrEOF) << stop->what();
        EXPECT_EQ(got, chunks);
    }
}

TEST(StreamReader, GarbageNeverCrashesOrOverreads) {
    // Random input and single-bit damage to valid streams all end in an error, never a crash.
    std::mt19937 rng(1234);
    Bytes valid = evpSeal(kAes128, std::vector<Bytes>{pattern(700), pattern(16383, 2), {}, pattern(5, 3)});
    for (int i = 0; i < 300; ++i) {
        Bytes input;
        if (i % 2 == 0) {
            // Random input of up to 39999 bytes on even cases, and a single flipped bit in a valid
            // stream on odd ones.
            input.resize(rng() % 40000);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
        } else {
            input = valid;
            input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        MemoryStream source(input), sink;
        // Two short reads of 1 to 50 bytes first, so parsing also meets fields split across reads.
        source.script({MemoryStream::upTo(1 + rng() % 50), MemoryStream::upTo(1 + rng() % 50)});
        Reader reader(source, cipherOf(kAes128));
        net::CopyResult r = run(reader.WriteTo(sink));
        // Random input of 16 bytes or fewer can end cleanly, for example as an empty stream or a
        // salt alone, so only longer inputs must end in an error.
        if (input.size() > 16) {
            EXPECT_TRUE(r.error) << "case " << i;
        }
    }
}

}  // namespace
}  // namespace tarvex::shadowsocks
