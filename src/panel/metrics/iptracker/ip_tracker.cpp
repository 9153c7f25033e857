/*
 * Keeps, per user, a list of canonical client addresses with their last access time, all under one
 * mutex. Access adds or refreshes an entry and enforces the limit, Loop walks the entries, and
 * Sweep drops stale ones along with any user left empty. New makes the tracker in a shared_ptr and
 * starts a coroutine on the given executor that calls Sweep each period through a weak reference,
 * so the timer never keeps the tracker alive.
 */
#include "panel/metrics/iptracker/ip_tracker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::panel::metrics::iptracker {

namespace {

// One form per IP address, so that 192.0.2.7 and ::ffff:192.0.2.7 compare equal.
asio::ip::address canonical(const asio::ip::address& a) {
    if (a.is_v6()) {
        const asio::ip::address_v6 v6 = a.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        // Rebuilding from the bytes alone drops any scope ID, so a scoped and an unscoped form of
        // one address count as the same.
        return asio::ip::address_v6(v6.to_bytes());
    }
    return a;
}

}  // namespace

int64_t systemUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

IPTracker::IPTracker(Options options) : options_(std::move(options)) {}

bool IPTracker::Access(std::string_view user, const asio::ip::address& address, int64_t limit) {
    const asio::ip::address a = canonical(address);
    // The clock is read before the lock is taken, so a slow clock does not hold up other callers.
    const int64_t now = options_.clock();
    std::lock_guard lock(l_);
    auto it = m_.find(user);
    if (it == m_.end()) {
        // A user's first address is accepted without looking at the limit.
        m_.emplace(std::string(user), std::vector<ip>{ip{a, now}});
        return true;
    }
    std::vector<ip>& list = it->second;
    for (ip& rec : list) {
        // A repeat address only refreshes its time and never counts against the limit.
        if (rec.value == a) {
            rec.lastAccess = now;
            return true;
        }
    }
    // Example: with limit 2 and two addresses held, a third new address is refused; a limit of 0
    // or below lets the list grow without bound.
    if (limit <= 0 || static_cast<int64_t>(list.size()) < limit) {
        list.push_back(ip{a, now});
        return true;
    }
    return false;
}

void IPTracker::Loop(const std::function<bool(const std::string&, const asio::ip::address&)>& fn) const {
    std::lock_guard lock(l_);
    for (const auto& [user, list] : m_) {
        for (const ip& rec : list) {
            // Returning false ends the whole walk, not just the current user.
            if (!fn(user, rec.value)) return;
        }
    }
}

void IPTracker::Sweep() {
    const int64_t now = options_.clock();
    std::lock_guard lock(l_);
    for (auto it = m_.begin(); it != m_.end();) {
        std::vector<ip>& list = it->second;
        for (size_t i = 0; i < list.size();) {
            // Strictly greater: with expiry 300, an entry last seen at 1000 survives a sweep at
            // 1300 and goes at 1301.
            if (now - list[i].lastAccess > options_.expirySeconds) {
                // Swap-remove: order within a user is not kept; look at position i again.
                list[i] = list.back();
                list.pop_back();
            } else {
                ++i;
            }
        }
        if (list.empty()) {
            // Removing emptied users keeps the map's rule of no empty list, so a returning user
            // takes Access's first-address path again.
            it = m_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// Sweeps every period until the tracker is gone; holds only a weak reference to it.
asio::awaitable<void> sweepLoop(std::weak_ptr<IPTracker> weak, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        // as_tuple turns a cancelled or failed wait into an error code instead of an exception;
        // either one ends the loop.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // The tracker is held only for one sweep, so it can be destroyed between sweeps, and the
        // next wake then ends the loop.
        std::shared_ptr<IPTracker> self = weak.lock();
        if (!self) co_return;
        self->Sweep();
    }
}

}  // namespace

void IPTracker::scheduleSweep(asio::any_io_executor executor) {
    // weak_from_this only works once a shared_ptr owns the object, which is why New makes the
    // tracker before scheduling.
    asio::co_spawn(executor, sweepLoop(weak_from_this(), options_.sweepPeriod), asio::detached);
}

std::shared_ptr<IPTracker> New(asio::any_io_executor executor, IPTracker::Options options) {
    auto tracker = std::make_shared<IPTracker>(std::move(options));
    tracker->scheduleSweep(std::move(executor));
    return tracker;
}

std::shared_ptr<IPTracker> New(asio::any_io_executor executor, int64_t expirySeconds) {
    IPTracker::Options options;
    options.expirySeconds = expirySeconds;
    return New(std::move(executor), std::move(options));
}

}  // namespace tarvex::panel::metrics::iptracker
