/*
 * Wraps a connection's reader or writer so that every transfer is charged to a user's shared
 * SpeedBucket, and the coroutine is suspended on the limiter's own timer until the bucket's debt
 * is refilled.
 */
#include "shadowsocks/speed_limit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::shadowsocks {
namespace {

// Waits out the bucket's debt on the connection's own timer; never blocks a thread.
asio::awaitable<void> pay(SpeedBucket& bucket, asio::steady_timer& timer, size_t n) {
    const std::chrono::nanoseconds wait = bucket.Take(static_cast<int64_t>(n));
    // No debt means no timer use at all.
    if (wait <= std::chrono::nanoseconds::zero()) co_return;
    timer.expires_after(wait);
    // as_tuple keeps the wait from throwing, so a cancelled timer only ends the pause early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Result<size_t>> UploadLimiter::read(std::span<uint8_t> buf) {
    Result<size_t> n = co_await source_->read(buf);
    // Upload pays after the read, because only then is the size known; failed or empty reads cost
    // nothing.
    if (n && *n > 0) co_await pay(*bucket_, timer_, *n);
    co_return n;
}

asio::awaitable<Result<size_t>> DownloadLimiter::write(std::span<const uint8_t> data) {
    // Download pays before writing, so the pause comes ahead of the bytes leaving.
    co_await pay(*bucket_, timer_, data.size());
    co_return co_await sink_->write(data);
}

}  // namespace tarvex::shadowsocks
