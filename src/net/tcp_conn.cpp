#include <array>

#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>

#include "net/duplex.h"

namespace tarvex::net {

std::string joinHostPort(std::string_view host, uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
    return joinHostPort(ep.address().to_string(), ep.port());
}

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)), readTimer_(socket_.get_executor()), writeTimer_(socket_.get_executor()) {
    boost::system::error_code ec;
    // Direct receive and send calls must answer "would block" rather than wait.
    socket_.non_blocking(true, ec);
    // The relay hands on whole writes of the other side; waiting for an ACK first (Nagle) would
    // hold a small reply back by up to a delayed-ACK period.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = endpointText(local);
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_ = endpointText(remote);
        remoteEndpoint_ = remote;
    }
}

namespace {

bool wouldBlock(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Steps over `n` sent bytes; a part sent in part keeps its rest.
void stepOver(std::span<asio::const_buffer>& parts, size_t n) {
    while (!parts.empty() && n >= parts.front().size()) {
        n -= parts.front().size();
        parts = parts.subspan(1);
    }
    if (!parts.empty()) parts.front() += n;
}

// Operations in a row that may complete without waiting before the task yields its thread.
constexpr unsigned kEagerRunLimit = 32;

}  // namespace

asio::awaitable<void> TcpConn::yieldThread() {
    // defer, not post: the task goes to the back of this thread's own queue and wakes no other thread.
    auto op = asio::defer(socket_.get_executor(), asio::use_awaitable);
    co_await std::move(op);
}

asio::awaitable<Result<void>> TcpConn::waitReady(asio::socket_base::wait_type what, TimePoint deadline,
                                                  asio::steady_timer& timer) {
    if (deadline == TimePoint{}) {
        auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(fromErrorCode(ec));
        co_return Result<void>{};
    }
    if (Clock::now() >= deadline) co_return fail(ErrTimeout);
    timer.expires_at(deadline);
    auto [order, waitEc, timerEc] =
        co_await asio::experimental::make_parallel_group(socket_.async_wait(what, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Readiness that raced the deadline still counts: the caller tries the socket once more.
    if (!waitEc) co_return Result<void>{};
    if (order[0] == 1 && !timerEc) co_return fail(ErrTimeout);
    co_return fail(fromErrorCode(waitEc));
}

asio::awaitable<Result<size_t>> TcpConn::receive(std::span<const asio::mutable_buffer> bufs) {
    // After the peer's end of stream nothing more can arrive: answer at once.
    if (readEnded_) co_return fail(ErrEOF);
    const TimePoint deadline = readDeadline_;
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return fail(ErrTimeout);
    for (;;) {
        // Nothing is taken from the socket except by this call, so a wait cut short loses no byte.
        boost::system::error_code ec;
        const size_t n = socket_.receive(bufs, 0, ec);
        if (!ec) {
            if (++readRun_ == kEagerRunLimit) {
                readRun_ = 0;
                co_await yieldThread();
            }
            co_return n;
        }
        if (ec == asio::error::eof) {
            readEnded_ = true;
            co_return fail(ErrEOF);
        }
        if (!wouldBlock(ec)) co_return fail(fromErrorCode(ec));
        readRun_ = 0;
        if (deadline == TimePoint{}) {
            // With no deadline, wait through a receive: a readiness wait re-registers the socket with
            // the kernel's poller on every call, a queued receive does not.
            auto [rec, got] = co_await socket_.async_receive(bufs, asio::as_tuple(asio::use_awaitable));
            if (!rec) co_return got;
            if (rec == asio::error::eof) {
                readEnded_ = true;
                co_return fail(ErrEOF);
            }
            co_return fail(fromErrorCode(rec));
        }
        Result<void> ready = co_await waitReady(asio::socket_base::wait_read, deadline, readTimer_);
        if (!ready) co_return fail(ready.error());
    }
}

asio::awaitable<Result<size_t>> TcpConn::send(std::span<asio::const_buffer> parts) {
    const TimePoint deadline = writeDeadline_;
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return fail(ErrTimeout);
    size_t total = 0;
    while (!parts.empty() && parts.front().size() == 0) parts = parts.subspan(1);
    while (!parts.empty()) {
        boost::system::error_code ec;
        size_t n = socket_.send(parts, 0, ec);
        if (ec && !wouldBlock(ec)) co_return fail(fromErrorCode(ec));
        total += n;
        stepOver(parts, n);
        if (parts.empty()) break;
        writeRun_ = 0;
        if (deadline == TimePoint{}) {
            // As for receive: a queued send keeps the poller registration as it is.
            auto [sec, sent] = co_await socket_.async_send(parts, asio::as_tuple(asio::use_awaitable));
            if (sec) co_return fail(fromErrorCode(sec));
            total += sent;
            stepOver(parts, sent);
            continue;
        }
        Result<void> ready = co_await waitReady(asio::socket_base::wait_write, deadline, writeTimer_);
        if (!ready) co_return fail(ready.error());
    }
    if (++writeRun_ == kEagerRunLimit) {
        writeRun_ = 0;
        co_await yieldThread();
    }
    co_return total;
}

asio::awaitable<Result<size_t>> TcpConn::read(std::span<uint8_t> buf) {
    const asio::mutable_buffer b(buf.data(), buf.size());
    const std::span<const asio::mutable_buffer> bufs(&b, 1);
    Result<size_t> n = co_await receive(bufs);
    co_return n;
}

asio::awaitable<Result<size_t>> TcpConn::readv(std::span<const std::span<uint8_t>> bufs) {
    std::array<asio::mutable_buffer, kMaxParts> b;
    size_t count = std::min(bufs.size(), kMaxParts);
    for (size_t i = 0; i < count; ++i) b[i] = asio::mutable_buffer(bufs[i].data(), bufs[i].size());
    const std::span<const asio::mutable_buffer> some(b.data(), count);
    Result<size_t> n = co_await receive(some);
    co_return n;
}

asio::awaitable<Result<size_t>> TcpConn::write(std::span<const uint8_t> data) {
    asio::const_buffer b(data.data(), data.size());
    const std::span<asio::const_buffer> parts(&b, 1);
    Result<size_t> n = co_await send(parts);
    co_return n;
}

asio::awaitable<Result<size_t>> TcpConn::writev(std::span<const std::span<const uint8_t>> parts) {
    std::array<asio::const_buffer, kMaxParts> b;
    size_t count = 0;
    size_t total = 0;
    for (std::span<const uint8_t> p : parts) {
        if (count == kMaxParts) {  // more parts than one call takes: send in groups
            const std::span<asio::const_buffer> group(b.data(), count);
            Result<size_t> n = co_await send(group);
            if (!n) co_return fail(n.error());
            total += *n;
            count = 0;
        }
        b[count++] = asio::const_buffer(p.data(), p.size());
    }
    const std::span<asio::const_buffer> group(b.data(), count);
    Result<size_t> n = co_await send(group);
    if (!n) co_return fail(n.error());
    co_return total + *n;
}

void TcpConn::Close() {
    boost::system::error_code ec;
    readTimer_.cancel();
    writeTimer_.cancel();
    socket_.close(ec);
}

void TcpConn::CloseRead() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
}

void TcpConn::CloseWrite() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpConn::setKeepAlive(bool on) {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::keep_alive(on), ec);
}

}  // namespace tarvex::net
