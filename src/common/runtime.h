// The process-wide io context and the threads that run it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarvex::runtime {

// The io context every service, timer and connection of the process runs on.
boost::asio::io_context& io();

// Starts `threads` threads running io() until the process ends (at least one; later calls do nothing).
void start(unsigned threads);

// A small pool for work that may block (a panel request made from a connection's task); io
// threads hand such work over and wait for it without blocking.
boost::asio::thread_pool& blockingPool();

}  // namespace tarvex::runtime
