// Remembers each user's recent client addresses and enforces the per-user address limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarvex::panel::metrics::iptracker {

namespace asio = boost::asio;

// Unix time in whole seconds; the tracker asks it for "now".
using Clock = std::function<int64_t()>;

// The wall clock.
int64_t systemUnixSeconds();

class IPTracker : public std::enable_shared_from_this<IPTracker> {
public:
    struct Options {
        int64_t expirySeconds = 300;
        std::chrono::steady_clock::duration sweepPeriod = std::chrono::seconds(15);
        Clock clock = systemUnixSeconds;
    };

    // Use New: the sweep needs the tracker in a shared_ptr.
    explicit IPTracker(Options options);

    // Records a connection of `user` from `address` and says whether it may go on: a known address
    // is refreshed and allowed; a new one is allowed while the user holds fewer than `limit`
    // addresses (limit <= 0: no limit); a user's first address is always allowed.
    bool Access(std::string_view user, const asio::ip::address& address, int64_t limit);

    // Calls fn(user, address) for every remembered address until fn returns false. fn runs under
    // the tracker's lock and must not call back into the tracker.
    void Loop(const std::function<bool(const std::string&, const asio::ip::address&)>& fn) const;

    // Forgets every address whose last check is more than the expiry before now (the clock's time).
    // The sweep task calls it every period; exposed so that tests can step it.
    void Sweep();

private:
    struct ip {
        asio::ip::address value;  // IPv4-mapped IPv6 stored as IPv4, scope dropped
        int64_t lastAccess;
    };
    void scheduleSweep(asio::any_io_executor executor);
    friend std::shared_ptr<IPTracker> New(asio::any_io_executor, Options);

    struct UserHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    const Options options_;
    mutable std::mutex l_;
    std::unordered_map<std::string, std::vector<ip>, UserHash, std::equal_to<>> m_;  // never holds an empty list
};

// Makes a tracker whose addresses expire after `expirySeconds` and starts its sweep on a timer
// of `executor`: the first sweep one period after making, then one every period. The sweep stops
// when the last reference to the tracker goes away.
std::shared_ptr<IPTracker> New(asio::any_io_executor executor, int64_t expirySeconds);
std::shared_ptr<IPTracker> New(asio::any_io_executor executor, IPTracker::Options options);

}  // namespace tarvex::panel::metrics::iptracker
