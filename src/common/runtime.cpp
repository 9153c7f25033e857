#include "common/runtime.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

namespace tarvex::runtime {

namespace asio = boost::asio;

asio::io_context& io() {
    // Never destroyed: detached io threads may still run while the process ends.
    static auto* context = new asio::io_context();
    return *context;
}

namespace {
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Filled once by start(); never destroyed, for the same reason as io().
struct ConnectionContexts {
    std::vector<asio::io_context*> contexts;
    std::atomic<size_t> next{0};
};
std::atomic<ConnectionContexts*> connectionContexts{nullptr};

// Runs `context` on a detached thread for the life of the process. The work guard stays in static
// storage (never released), so that the context never runs out of work.
void runForever(asio::io_context& context) {
    static std::mutex mu;
    // Reached from a static pointer, so that a leak checker at exit still sees every guard.
    static auto* guards = new std::deque<WorkGuard>();
    {
        std::lock_guard lock(mu);
        guards->emplace_back(context.get_executor());
    }
    std::thread([&context] { context.run(); }).detach();
}
}  // namespace

void start(unsigned threads) {
    static std::once_flag once;
    std::call_once(once, [threads] {
        const unsigned n = std::max(threads, 1u);
        for (unsigned i = 0; i < n; ++i) runForever(io());
        auto* set = new ConnectionContexts();
        for (unsigned i = 0; i < n; ++i) {
            // One thread per context: no locking between threads is needed inside, but handlers may
            // still be posted from other threads (shutdown, the blocking pool), so locking stays on.
            set->contexts.push_back(new asio::io_context(1));
            runForever(*set->contexts.back());
        }
        connectionContexts.store(set, std::memory_order_release);
    });
}

asio::any_io_executor connectionExecutor(const asio::any_io_executor& fallback) {
    ConnectionContexts* set = connectionContexts.load(std::memory_order_acquire);
    if (set == nullptr) return asio::make_strand(fallback);
    const size_t i = set->next.fetch_add(1, std::memory_order_relaxed) % set->contexts.size();
    return set->contexts[i]->get_executor();
}

asio::thread_pool& blockingPool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

}  // namespace tarvex::runtime
