/*
 * Replays the bytes cached while sniffing ahead of the underlying reader, so a consumer sees the
 * stream from its first byte. read drains the cache before reading on. WriteTo writes the cached
 * bytes to the sink, then copies the rest of the stream.
 */
#include "sniffer/replay_reader.h"

#include <algorithm>
#include <cstring>

namespace tarvex::sniffer {

void sniffReader::consume(size_t n) {
    offset_ += n;
    if (offset_ == cache_.size()) {
        // Swapping with an empty vector frees the cache once all of it is served, so later reads
        // go straight to the underlying reader.
        std::vector<uint8_t>().swap(cache_);
        offset_ = 0;
    }
}

asio::awaitable<Result<size_t>> sniffReader::read(std::span<uint8_t> buf) {
    std::span<const uint8_t> pending = cached();
    if (!pending.empty()) {
        size_t n = std::min(buf.size(), pending.size());
        if (n > 0) std::memcpy(buf.data(), pending.data(), n);
        consume(n);
        co_return n;
    }
    if (buf.empty()) co_return size_t{0};
    co_return co_await r_->read(buf);
}

asio::awaitable<net::CopyResult> sniffReader::WriteTo(net::AsyncWriter& sink) {
    net::CopyResult result;
    std::span<const uint8_t> pending = cached();
    if (!pending.empty()) {
        Result<size_t> w = co_await sink.write(pending);
        if (!w) {
            result.error = w.error();
            co_return result;
        }
        consume(*w);
        result.n = static_cast<int64_t>(*w);
    }
    auto copying = net::copyStream(sink, *r_);
    net::CopyResult rest = co_await std::move(copying);
    // The count includes the cached bytes written first.
    rest.n += result.n;
    co_return rest;
}

}  // namespace tarvex::sniffer
