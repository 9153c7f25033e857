// The process-wide io context and the threads that run it.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::runtime {

// The io context every service, timer and connection of the process runs on.
boost::asio::io_context& io();

// Starts `threads` threads running io() until the process ends (at least one; later calls do nothing),
// and as many connection contexts, each run by a thread of its own.
void start(unsigned threads);

// The executor for one new connection. Once start() has run: the next connection context in turn,
// so that all of a connection's handlers stay on one thread and never wake another. Before: a
// strand on `fallback`.
boost::asio::any_io_executor connectionExecutor(const boost::asio::any_io_executor& fallback);

// A small pool for work that may block (a panel request made from a connection's task); io
// threads hand such work over and wait for it without blocking.
boost::asio::thread_pool& blockingPool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result (or
// the exception). The pool thread holds no work count of the caller's context: once the result is
// posted it never touches that context again, so the caller may end and destroy it at once.
template <typename Fn>
auto offload(Fn fn) -> boost::asio::awaitable<decltype(fn())> {
    namespace asio = boost::asio;
    using T = decltype(fn());
    auto caller = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.untracked);
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        [&fn, caller](auto handler) {
            asio::post(blockingPool(), [fn = std::move(fn), caller, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                T value{};
                try {
                    value = fn();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(caller, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                    std::move(handler)(error, std::move(value));
                });
            });
        },
        asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace tarvex::runtime
