// A reader that first hands out bytes already taken from a stream, then the rest of that stream.
#pragma once

#include <cstring>
#include <vector>

#include "net/stream.h"

namespace tarvex::net {

class PrefixedReader final : public AsyncReader {
public:
    PrefixedReader(std::vector<uint8_t> prefix, AsyncReader& rest) : prefix_(std::move(prefix)), rest_(rest) {}

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        if (offset_ < prefix_.size()) {
            size_t n = std::min(buf.size(), prefix_.size() - offset_);
            std::memcpy(buf.data(), prefix_.data() + offset_, n);
            offset_ += n;
            co_return n;
        }
        co_return co_await rest_.read(buf);
    }

    // The prefix bytes not handed out yet.
    std::span<const uint8_t> pending() const { return std::span(prefix_).subspan(offset_); }

private:
    std::vector<uint8_t> prefix_;
    size_t offset_ = 0;
    AsyncReader& rest_;
};

}  // namespace tarvex::net
