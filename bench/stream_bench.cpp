// Stream framing throughput: full 16383-byte chunks sealed by the Writer and opened by the
// ChunkReader, over in-memory streams, so that only the framing and the AEAD are measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/memory_stream.h"
#include "shadowsocks/stream.h"

namespace {

namespace asio = boost::asio;
using namespace tarvex;
using shadowsocks::AeadCipher;
using shadowsocks::CipherKind;

struct BenchCipher {
    const char* name;
    CipherKind kind;
    size_t keySize;
};
constexpr BenchCipher kCiphers[] = {
    {"aes-128-gcm", CipherKind::Aes128Gcm, 16},
    {"aes-256-gcm", CipherKind::Aes256Gcm, 32},
    {"chacha20-ietf-poly1305", CipherKind::Chacha20Poly1305, 32},
};
// Each chunk is a full payload of kMaxPayloadSize bytes, so the byte counts reported below are
// iterations times this size.
constexpr size_t kChunk = shadowsocks::kMaxPayloadSize;
// Chunks per replayed stream: 512 KiB stays in cache, and one new reader (subkey) per 32 chunks
// keeps that cost small.
constexpr size_t kChunksPerStream = 32;

// The same all-0x42 key every time, sized from the table, so the seal and the open in one
// benchmark use one key.
AeadCipher cipherOf(const BenchCipher& c) {
    std::vector<uint8_t> key(c.keySize, 0x42);
    return AeadCipher(c.kind, key);
}

// Runs `body` as one coroutine to its end.
template <typename Body>
void runCoroutine(Body body) {
    // A fresh context for each call. run() returns once the coroutine ends, because nothing else
    // is posted to it.
    asio::io_context io;
    asio::co_spawn(io, body(), asio::detached);
    io.run();
}

void BM_StreamSeal(benchmark::State& state, BenchCipher c) {
    AeadCipher cipher = cipherOf(c);
    net::MemoryStream sink;
    sink.discardWrites();
    shadowsocks::Writer writer(sink, cipher);
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    // The benchmark's state loop runs inside the coroutine, so each timed iteration is one awaited
    // write of one chunk.
    runCoroutine([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            Result<size_t> n = co_await writer.write(chunk);
            if (!n) {
                state.SkipWithError(n.error().what().c_str());
                break;
            }
        }
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_StreamOpen(benchmark::State& state, BenchCipher c) {
    AeadCipher cipher = cipherOf(c);
    // Sealed once before timing. The writer's scope closes before sealed.written() is read to
    // build the replay source.
    net::MemoryStream sealed;
    {
        shadowsocks::Writer writer(sealed, cipher);
        std::vector<uint8_t> chunk(kChunk, 0x5a);
        runCoroutine([&]() -> asio::awaitable<void> {
            for (size_t i = 0; i < kChunksPerStream; ++i) co_await writer.write(chunk);
        });
    }
    net::MemoryStream source(sealed.written());
    // Held by pointer so that it can be replaced when the source runs dry.
    auto reader = std::make_unique<shadowsocks::ChunkReader>(source, cipher);
    runCoroutine([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            Result<std::span<const uint8_t>> payload = co_await reader->ReadChunk();
            // After the 32 sealed chunks come EOF. The source is rewound, a new reader starts from
            // the beginning again, and the read is retried, so this cost falls once per 32
            // iterations.
            if (!payload && payload.error() == net::ErrEOF) {
                source.rewind();
                reader = std::make_unique<shadowsocks::ChunkReader>(source, cipher);
                payload = co_await reader->ReadChunk();
            }
            // Any other error, or a chunk shorter than a full one, ends the run.
            if (!payload || payload->size() != kChunk) {
                state.SkipWithError(payload ? "short chunk" : payload.error().what().c_str());
                break;
            }
            benchmark::DoNotOptimize(payload->data());
        }
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// Runs at static initialisation, before main. It registers a seal benchmark and an open benchmark
// for each of the three ciphers, named after the cipher.
const bool registered = [] {
    for (const BenchCipher& c : kCiphers) {
        benchmark::RegisterBenchmark((std::string("BM_StreamSeal/") + c.name).c_str(), BM_StreamSeal, c);
        benchmark::RegisterBenchmark((std::string("BM_StreamOpen/") + c.name).c_str(), BM_StreamOpen, c);
    }
    return true;
}();

}  // namespace
