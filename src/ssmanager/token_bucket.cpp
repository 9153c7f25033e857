/*
 * Refills by elapsed time up to one second's worth, then charges the bytes; any debt becomes the
 * wait before sending.
 */
#include "ssmanager/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace tarvex::ssmanager {

TokenBucket::TokenBucket(int64_t rate, Clock::time_point now)
    : rate_(std::max<int64_t>(rate, 1)), tokens_(static_cast<double>(rate_)), last_(now) {}

std::chrono::nanoseconds TokenBucket::TakeAt(int64_t n, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (now > last_) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(static_cast<double>(rate_), tokens_ + elapsed * static_cast<double>(rate_));
        last_ = now;
    }
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return std::chrono::nanoseconds::zero();
    // With rate 1000 and 200 tokens, taking 700 leaves -500: a wait of 0.5 s, rounded up to whole
    // nanoseconds.
    const double seconds = -tokens_ / static_cast<double>(rate_);
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9)));
}

}  // namespace tarvex::ssmanager
