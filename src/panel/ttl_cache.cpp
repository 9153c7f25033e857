#include "panel/ttl_cache.h"

#include <algorithm>
#include <utility>

namespace tarvex::panel {
namespace {
// Sweeping when the map doubles keeps its size within twice the live keys at an amortised O(1).
constexpr std::size_t kMinSweepSize = 64;
}  // namespace

TtlCache::TtlCache(Clock::duration ttl, OnAdd onAdd, NowFn now)
    : ttl_(ttl), onAdd_(std::move(onAdd)), now_(std::move(now)), sweepAt_(kMinSweepSize) {}

bool TtlCache::Contains(const std::string& key) const {
    const Clock::time_point t = now();
    std::lock_guard lock(mu_);
    auto it = expiries_.find(key);
    return it != expiries_.end() && t < it->second;
}

bool TtlCache::Add(const std::string& key) {
    const Clock::time_point t = now();
    {
        std::lock_guard lock(mu_);
        auto it = expiries_.find(key);
        if (it != expiries_.end()) {
            if (t < it->second) return false;
            it->second = t + ttl_;
        } else {
            if (expiries_.size() + 1 >= sweepAt_) sweepLocked(t);
            expiries_.emplace(key, t + ttl_);
        }
    }
    // Outside the lock: the action may take long (a panel request) and must not hold up other keys.
    if (onAdd_) onAdd_(key);
    return true;
}

std::size_t TtlCache::Size() const {
    std::lock_guard lock(mu_);
    return expiries_.size();
}

void TtlCache::sweepLocked(Clock::time_point t) {
    std::erase_if(expiries_, [t](const auto& entry) { return entry.second <= t; });
    sweepAt_ = std::max(kMinSweepSize, 2 * (expiries_.size() + 1));
}

}  // namespace tarvex::panel
