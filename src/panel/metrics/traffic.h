// Per-user byte counters and the concurrent map that holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::panel::metrics {

// One signed 64-bit byte count; every access is atomic, never under a lock.
class Counter {
public:
    int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }
    // Exchanges the count with v and returns the count before, so that a concurrent Add lands
    // either before the take or after it, never in both and never in neither.
    int64_t Set(int64_t v) noexcept { return value_.exchange(v, std::memory_order_relaxed); }
    // Returns the count after the addition.
    int64_t Add(int64_t d) noexcept { return value_.fetch_add(d, std::memory_order_relaxed) + d; }

private:
    std::atomic<int64_t> value_{0};
};

// Amounts taken from a Traffic, kept by a reporter until the panel has accepted them.
struct TrafficAmount {
    int64_t Upload = 0;
    int64_t Download = 0;
};

// The two counters of one user. A Traffic lives as long as the map that made it, so a reporter
// may keep a reference to it across a post to the panel.
struct Traffic {
    Counter Upload;    // bytes the user's clients sent to the node
    Counter Download;  // bytes the node sent to the user's clients

    // Takes both counts by exchange with zero, upload first.
    TrafficAmount Take() noexcept { return {Upload.Set(0), Download.Set(0)}; }
    // Puts amounts back after a post that failed, so they go out with the next report.
    void GiveBack(const TrafficAmount& a) noexcept {
        if (a.Upload != 0) Upload.Add(a.Upload);
        if (a.Download != 0) Download.Add(a.Download);
    }
};

// Map from user ID to Traffic. Entries are made on first use and never removed. Finding an
// existing user takes no lock: one hash probe over a table published through an atomic pointer.
// Making a new user takes a mutex, so that two first calls for one user end in one entry.
class UserTrafficMap {
public:
    UserTrafficMap();
    ~UserTrafficMap();
    UserTrafficMap(const UserTrafficMap&) = delete;
    UserTrafficMap& operator=(const UserTrafficMap&) = delete;

    // The user's Traffic, made with both counters at zero when the user is new.
    Traffic& Get(std::string_view id);

    // Calls fn(id, traffic) for each entry, in no fixed order, until fn returns false. Entries
    // made during the walk may or may not be visited; none is visited twice.
    void Loop(const std::function<bool(const std::string&, Traffic&)>& fn);

    size_t Size() const;

private:
    struct alignas(64) Node {
        Node(std::string_view i, size_t h) : id(i), hash(h) {}
        std::string id;
        size_t hash;
        Traffic traffic;
    };
    struct Table;

    Node* find(const Table& t, std::string_view id, size_t hash) const;
    Traffic& insertSlow(std::string_view id, size_t hash);

    std::atomic<Table*> table_;
    std::mutex insertMu_;  // guards growth and insertion; never taken to find an existing user
    std::atomic<size_t> count_{0};
    std::vector<std::unique_ptr<Node>> nodes_;       // owns every entry, under insertMu_
    std::vector<std::unique_ptr<Table>> tables_;     // every table ever published: readers may still hold an old one
};

}  // namespace tarvex::panel::metrics
