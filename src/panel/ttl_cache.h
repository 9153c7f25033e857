// A set of keys that each live for a fixed time, with an action run once per newly added key.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvex::panel {

// Remembers keys for a fixed time-to-live counted from when they were added; a lookup never
// extends a key's life. Safe for concurrent use: whether a key is new is decided under one lock,
// so of two simultaneous adds of the same key exactly one sees it as new.
class TtlCache {
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;
    using OnAdd = std::function<void(const std::string& key)>;

    // `onAdd` runs once for each newly added key, in the adding thread, after the lock is released
    // and before Add returns. `now` replaces the clock in tests.
    explicit TtlCache(Clock::duration ttl, OnAdd onAdd = {}, NowFn now = {});

    // True when `key` was added less than one time-to-live ago.
    bool Contains(const std::string& key) const;

    // Adds `key` unless it is present and unexpired; returns true (and runs the action) when it was
    // added. A present, unexpired key keeps its original expiry.
    bool Add(const std::string& key);

    // Number of keys held, expired ones not yet swept included.
    std::size_t Size() const;

private:
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    void sweepLocked(Clock::time_point now);

    const Clock::duration ttl_;
    const OnAdd onAdd_;
    const NowFn now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Clock::time_point> expiries_;
    std::size_t sweepAt_;  // sweep expired keys when the map reaches this size
};

}  // namespace tarvex::panel
