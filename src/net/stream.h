// Asynchronous byte-stream interfaces that the engine's readers, writers and adaptors share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"

namespace tarvex::net {

namespace asio = boost::asio;

// End of stream after a whole unit; compared by identity.
inline const Error ErrEOF{"EOF"};
// End of stream in the middle of a unit that had begun.
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
// A read or write cut short by cancellation or a deadline; deadline errors wrap it as their cause.
inline const Error ErrCanceled{"operation canceled"};

// A source of bytes. A read that is cut short (deadline, cancellation) loses no byte: the next read
// resumes where it stopped.
class AsyncReader {
public:
    virtual ~AsyncReader() = default;
    // Reads into `buf` (not empty) and returns the count, or fails; the end of the stream is ErrEOF.
    // A count of 0 is not the end (a Shadowsocks stream may carry an empty chunk).
    virtual asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) = 0;
    // One read spread over `bufs` in order (a scatter read); returns the count. A reader that
    // cannot scatter fills only the first non-empty buffer.
    virtual asio::awaitable<Result<size_t>> readv(std::span<const std::span<uint8_t>> bufs);
};

// A sink of bytes.
class AsyncWriter {
public:
    virtual ~AsyncWriter() = default;
    // Writes all of `data` or fails; returns how many bytes were written.
    virtual asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) = 0;
    // Writes all of `parts` in order, as one write where the writer can gather; returns the total.
    virtual asio::awaitable<Result<size_t>> writev(std::span<const std::span<const uint8_t>> parts);
};

// Both directions of a connection.
class AsyncStream : public AsyncReader, public AsyncWriter {};

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some.
asio::awaitable<Result<void>> readFull(AsyncReader& reader, std::span<uint8_t> buf);

// The error for a failed socket operation: end of stream becomes ErrEOF, others keep their text.
Error fromErrorCode(const boost::system::error_code& ec);

}  // namespace tarvex::net
