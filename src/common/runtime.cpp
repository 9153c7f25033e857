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

void start(unsigned threads) {
    static std::once_flag once;
    std::call_once(once, [threads] {
        static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(io().get_executor());
        (void)guard;
        for (unsigned i = 0; i < std::max(threads, 1u); ++i) std::thread([] { io().run(); }).detach();
    });
}

asio::thread_pool& blockingPool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

}  // namespace tarvex::runtime
