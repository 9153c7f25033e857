// A token bucket for per-user speed limits: starts full, capacity and refill rate both the limit in
// bytes per second; paying may go below zero and the caller waits until the debt is refilled.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "shadowsocks/speed_limit.h"

namespace tarvex::ssmanager {

class TokenBucket final : public shadowsocks::SpeedBucket {
public:
    using Clock = std::chrono::steady_clock;

    // `rate` bytes per second, at least 1.
    explicit TokenBucket(int64_t rate, Clock::time_point now = Clock::now());

    std::chrono::nanoseconds Take(int64_t n) override { return TakeAt(n, Clock::now()); }
    // The same with an explicit clock reading, for tests.
    std::chrono::nanoseconds TakeAt(int64_t n, Clock::time_point now);

    int64_t rate() const { return rate_; }

private:
    std::mutex mu_;
    const int64_t rate_;
    double tokens_;  // may be negative: a debt
    Clock::time_point last_;
};

}  // namespace tarvex::ssmanager
