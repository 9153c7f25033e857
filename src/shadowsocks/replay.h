// Remembers recent client salts per access key and refuses one that comes again.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>

namespace tarvex::shadowsocks {

// Remembers the last `capacity` to 2 × `capacity` distinct salt hashes; capacity 0 accepts all.
class ReplayCache {
public:
    explicit ReplayCache(size_t capacity) : capacity_(capacity) {}

    // True when the salt is new for this key (or the cache is off), false for a replay.
    bool Add(std::string_view id, std::span<const uint8_t> salt);

private:
    std::mutex mu_;
    size_t capacity_;
    std::unordered_set<uint32_t> active_;
    std::unordered_set<uint32_t> archive_;
};

// A 4-byte XOR fold of the key ID and the salt, read big-endian. Not cryptographic on purpose:
// it only has to be cheap and key-specific.
uint32_t preHash(std::string_view id, std::span<const uint8_t> salt) noexcept;

// A missing cache counts as off.
inline bool addToReplayCache(ReplayCache* cache, std::string_view id, std::span<const uint8_t> salt) {
    return cache == nullptr || cache->Add(id, salt);
}

}  // namespace tarvex::shadowsocks
