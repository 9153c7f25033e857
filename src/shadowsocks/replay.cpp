/*
 * Detects replayed salts: each key ID and salt fold to 32 bits, kept in two sets under a mutex
 * that rotate when the active one fills.
 */
#include "shadowsocks/replay.h"

#include <array>

namespace tarvex::shadowsocks {

uint32_t preHash(std::string_view id, std::span<const uint8_t> salt) noexcept {
    std::array<uint8_t, 4> b{};
    for (size_t i = 0; i < id.size(); ++i) b[i % 4] ^= static_cast<uint8_t>(id[i]);
    for (size_t j = 0; j < salt.size(); ++j) b[j % 4] ^= salt[j];
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool ReplayCache::Add(std::string_view id, std::span<const uint8_t> salt) {
    if (capacity_ == 0) return true;
    const uint32_t h = preHash(id, salt);
    std::lock_guard lock(mu_);
    if (active_.contains(h)) return false;
    const bool archived = archive_.contains(h);
    // A full active set becomes the archive, dropping the older archive; a hash found only in the
    // archive is still inserted but reported as a replay.
    if (active_.size() >= capacity_) {
        archive_.swap(active_);
        active_.clear();
    }
    active_.insert(h);
    return !archived;
}

}  // namespace tarvex::shadowsocks
