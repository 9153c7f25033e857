/*
 * Implements the shared stream helpers: exact reads, the fallback scatter and gather calls, and
 * the mapping of socket errors.
 */
#include "net/stream.h"

#include <boost/asio/error.hpp>

namespace tarvex::net {

asio::awaitable<Result<void>> readFull(AsyncReader& reader, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        Result<size_t> n = co_await reader.read(buf.subspan(got));
        if (!n) {
            // For a 4-byte buffer, a read of 2 bytes then EOF gives ErrUnexpectedEOF; EOF before
            // any byte passes through as ErrEOF.
            if (n.error().is(ErrEOF) && got > 0) co_return fail(ErrUnexpectedEOF);
            co_return fail(n.error());
        }
        got += *n;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<size_t>> AsyncReader::readv(std::span<const std::span<uint8_t>> bufs) {
    for (std::span<uint8_t> b : bufs) {
        if (b.empty()) continue;
        // Only the first non-empty buffer is filled; the loop returns after one read.
        Result<size_t> n = co_await read(b);
        co_return n;
    }
    co_return size_t{0};
}

asio::awaitable<Result<size_t>> AsyncWriter::writev(std::span<const std::span<const uint8_t>> parts) {
    size_t total = 0;
    for (std::span<const uint8_t> p : parts) {
        if (p.empty()) continue;
        Result<size_t> n = co_await write(p);
        // A failure drops the count already written by earlier parts.
        if (!n) co_return fail(n.error());
        total += *n;
    }
    co_return total;
}

Error fromErrorCode(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return ErrEOF;
    if (ec == asio::error::operation_aborted) return ErrCanceled;
    return Error(ec.message());
}

}  // namespace tarvex::net
