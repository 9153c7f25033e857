// Shadowsocks AEAD framing of one stream direction: a Writer that turns plaintext into a salt and
// sealed chunks, and a reader that turns such a stream back into plaintext.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "net/duplex.h"
#include "net/stream.h"
#include "shadowsocks/cipher.h"
#include "shadowsocks/salt.h"

namespace tarvex::shadowsocks {

namespace asio = boost::asio;

// Seals plaintext into a salt and chunks of at most 16383 bytes, in place in one buffer allocated
// at first use. As a net::AsyncWriter, write() is Write: it sends its bytes at once.
class Writer final : public net::AsyncWriter, public net::ReaderFrom {
public:
    // Nothing is allocated or sent yet; the salt comes from the shared random generator.
    Writer(net::AsyncWriter& sink, const AeadCipher& cipher);
    ~Writer() override;

    // Replaces the salt source; matters only before the first chunk.
    void SetSaltGenerator(std::shared_ptr<const SaltGenerator> generator);

    // Sends `data` as chunks now; returns the count taken.
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;
    // Reads `source` to its end, each read becoming one chunk; returns the plaintext count read.
    asio::awaitable<net::CopyResult> ReadFrom(net::AsyncReader& source) override;
    // As ReadFrom; `total` follows the plaintext count read so far, so it holds also after a failure.
    asio::awaitable<Result<size_t>> ReadFrom(net::AsyncReader& source, size_t& total);
    // Keeps `data` in the payload area without sending, except that a full area is sent.
    asio::awaitable<Result<size_t>> LazyWrite(std::span<const uint8_t> data);
    // Sends what LazyWrite left, as one chunk.
    asio::awaitable<Result<void>> Flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads chunks of a sealed stream. Cancellation-safe: a read cut short by a deadline or
// cancellation keeps what it had read, and the next call resumes at the same stream offset.
class ChunkReader {
public:
    ChunkReader(net::AsyncReader& source, const AeadCipher& cipher);
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The next chunk's payload; the view stays valid until the next call. A clean end of stream
    // before the salt or between chunks is net::ErrEOF; an end inside one is net::ErrUnexpectedEOF.
    asio::awaitable<Result<std::span<const uint8_t>>> ReadChunk();
    // The next chunk's payload when it is already wholly read ahead, else nullopt; no I/O. Views
    // handed out before stay valid until the next ReadChunk.
    Result<std::optional<std::span<const uint8_t>>> TakeBuffered();
    // Lets the read-ahead buffer grow to several chunks once reads keep filling it (bulk copies);
    // until then it holds one chunk, so idle connections stay small.
    void AllowGrowth();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Plaintext reader over a ChunkReader (the stream reader of a connection).
class Reader final : public net::AsyncReader, public net::WriterTo {
public:
    Reader(net::AsyncReader& source, const AeadCipher& cipher);

    // Copies out of the current chunk; an empty chunk gives 0 bytes and no error.
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override;
    // Hands each chunk's payload to `sink` without copying; a clean end of stream is no error.
    asio::awaitable<net::CopyResult> WriteTo(net::AsyncWriter& sink) override;
    // As WriteTo; `total` follows the count handed to `sink` so far, so it holds also after a failure.
    asio::awaitable<Result<size_t>> WriteTo(net::AsyncWriter& sink, size_t& total);

    ChunkReader& chunks() { return chunks_; }

private:
    ChunkReader chunks_;
    std::span<const uint8_t> leftover_;
};

}  // namespace tarvex::shadowsocks
