#include "panel/metrics/traffic.h"

namespace tarvex::panel::metrics {

// Open addressing with linear probing; a slot, once filled, never changes. Kept at most half
// full, so a probe for a missing user ends quickly on an empty slot.
struct UserTrafficMap::Table {
    explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<Node*>[capacity]) {
        for (size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t capacity() const { return mask + 1; }
    size_t mask;
    std::unique_ptr<std::atomic<Node*>[]> slots;
};

namespace {
constexpr size_t kInitialCapacity = 64;
}

UserTrafficMap::UserTrafficMap() {
    tables_.push_back(std::make_unique<Table>(kInitialCapacity));
    table_.store(tables_.back().get(), std::memory_order_release);
}

UserTrafficMap::~UserTrafficMap() = default;

UserTrafficMap::Node* UserTrafficMap::find(const Table& t, std::string_view id, size_t hash) const {
    for (size_t i = hash & t.mask;; i = (i + 1) & t.mask) {
        Node* n = t.slots[i].load(std::memory_order_acquire);
        if (n == nullptr) return nullptr;
        if (n->hash == hash && n->id == id) return n;
    }
}

Traffic& UserTrafficMap::Get(std::string_view id) {
    const size_t hash = std::hash<std::string_view>{}(id);
    if (Node* n = find(*table_.load(std::memory_order_acquire), id, hash)) return n->traffic;
    return insertSlow(id, hash);
}

Traffic& UserTrafficMap::insertSlow(std::string_view id, size_t hash) {
    std::lock_guard lock(insertMu_);
    Table* t = table_.load(std::memory_order_relaxed);
    // Another caller may have made the user, or grown the table, since the lock-free probe.
    if (Node* n = find(*t, id, hash)) return n->traffic;

    if ((count_.load(std::memory_order_relaxed) + 1) * 2 > t->capacity()) {
        auto grown = std::make_unique<Table>(t->capacity() * 2);
        for (size_t i = 0; i < t->capacity(); ++i) {
            Node* n = t->slots[i].load(std::memory_order_relaxed);
            if (n == nullptr) continue;
            size_t j = n->hash & grown->mask;
            while (grown->slots[j].load(std::memory_order_relaxed) != nullptr) j = (j + 1) & grown->mask;
            grown->slots[j].store(n, std::memory_order_relaxed);
        }
        t = grown.get();
        tables_.push_back(std::move(grown));
        table_.store(t, std::memory_order_release);
    }

    nodes_.push_back(std::make_unique<Node>(id, hash));
    Node* n = nodes_.back().get();
    size_t j = hash & t->mask;
    while (t->slots[j].load(std::memory_order_relaxed) != nullptr) j = (j + 1) & t->mask;
    t->slots[j].store(n, std::memory_order_release);
    count_.fetch_add(1, std::memory_order_relaxed);
    return n->traffic;
}

void UserTrafficMap::Loop(const std::function<bool(const std::string&, Traffic&)>& fn) {
    // One table is walked start to end: every node sits in it at most once.
    const Table* t = table_.load(std::memory_order_acquire);
    for (size_t i = 0; i < t->capacity(); ++i) {
        Node* n = t->slots[i].load(std::memory_order_acquire);
        if (n != nullptr && !fn(n->id, n->traffic)) return;
    }
}

size_t UserTrafficMap::Size() const { return count_.load(std::memory_order_relaxed); }

}  // namespace tarvex::panel::metrics
