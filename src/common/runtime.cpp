#include "common/runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace tarvex::runtime {

namespace asio = boost::asio;

asio::io_context& io() {
    // Never destroyed: detached io threads may still run while the process ends.
    static auto* context = new asio::io_context();
    return *context;
}

namespace {
asio::executor_work_guard<asio::io_context::executor_type>*& workGuard() {
    static asio::executor_work_guard<asio::io_context::executor_type>* guard = nullptr;
    return guard;
}
}  // namespace

void start(unsigned threads) {
    static std::once_flag once;
    std::call_once(once, [threads] {
        // Kept in static storage for the life of the process, so that io() never runs out of work.
        workGuard() = new asio::executor_work_guard<asio::io_context::executor_type>(io().get_executor());
        for (unsigned i = 0; i < std::max(threads, 1u); ++i) std::thread([] { io().run(); }).detach();
    });
}

asio::thread_pool& blockingPool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

}  // namespace tarvex::runtime
