// Speed limiting of one connection's client side through a user's token buckets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "net/duplex.h"
#include "net/stream.h"

namespace tarvex::shadowsocks {

namespace asio = boost::asio;

// A user's bucket of bytes; shared by all connections of that user.
class SpeedBucket {
public:
    virtual ~SpeedBucket() = default;
    // Pays for `n` bytes now (the balance may go below zero) and returns how long to wait until
    // the debt is refilled; zero when there is none.
    virtual std::chrono::nanoseconds Take(int64_t n) = 0;
};

// Reads first, then waits until the bucket has paid for what was read.
class UploadLimiter final : public net::AsyncReader {
public:
    UploadLimiter(std::shared_ptr<net::AsyncReader> source, std::shared_ptr<SpeedBucket> bucket,
                  const asio::any_io_executor& executor)
        : source_(std::move(source)), bucket_(std::move(bucket)), timer_(executor) {}

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override;

private:
    std::shared_ptr<net::AsyncReader> source_;
    std::shared_ptr<SpeedBucket> bucket_;
    asio::steady_timer timer_;
};

// Waits until the bucket has paid for the bytes, then writes them.
class DownloadLimiter final : public net::AsyncWriter {
public:
    DownloadLimiter(std::shared_ptr<net::AsyncWriter> sink, std::shared_ptr<SpeedBucket> bucket,
                    const asio::any_io_executor& executor)
        : sink_(std::move(sink)), bucket_(std::move(bucket)), timer_(executor) {}

    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;

private:
    std::shared_ptr<net::AsyncWriter> sink_;
    std::shared_ptr<SpeedBucket> bucket_;
    asio::steady_timer timer_;
};

}  // namespace tarvex::shadowsocks
