// The reader handed back after a sniff: the bytes the sniff took from the client first, then the
// rest of the client's stream.
#pragma once

#include <memory>
#include <vector>

#include "net/duplex.h"
#include "net/stream.h"

namespace tarvex::sniffer {

namespace asio = boost::asio;

class sniffReader final : public net::AsyncReader, public net::WriterTo {
public:
    sniffReader(std::shared_ptr<net::AsyncReader> r, std::vector<uint8_t> cache)
        : r_(std::move(r)), cache_(std::move(cache)) {}

    // Captured bytes while any are left, never mixed with fresh bytes in one read; then reads from
    // the stream itself. An empty buffer with nothing captured left reads 0 bytes.
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override;
    // Hands the captured bytes to `sink`, then copies the stream, through its own bulk copy when it
    // has one (the relay keeps its zero-copy path).
    asio::awaitable<net::CopyResult> WriteTo(net::AsyncWriter& sink) override;

    // The captured bytes not handed on yet.
    std::span<const uint8_t> cached() const { return std::span(cache_).subspan(offset_); }

private:
    // Frees the capture once it is all handed on: the connection may live for hours.
    void consume(size_t n);

    std::shared_ptr<net::AsyncReader> r_;
    std::vector<uint8_t> cache_;
    size_t offset_ = 0;
};

}  // namespace tarvex::sniffer
