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
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = endpointText(local);
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_ = endpointText(remote);
        remoteEndpoint_ = remote;
    }
}

asio::awaitable<Result<size_t>> TcpConn::read(std::span<uint8_t> buf) {
    // After the peer's end of stream nothing more can arrive, and the reactor would not wake a
    // second read for it: answer at once.
    if (readEnded_) co_return fail(ErrEOF);
    if (readDeadline_ == TimePoint{}) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (n > 0) co_return n;
        if (ec == asio::error::eof) readEnded_ = true;
        if (ec) co_return fail(fromErrorCode(ec));
        co_return size_t{0};
    }
    if (Clock::now() >= readDeadline_) co_return fail(ErrTimeout);
    readTimer_.expires_at(readDeadline_);
    auto [order, readEc, n, timerEc] =
        co_await asio::experimental::make_parallel_group(
            socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::deferred),
            readTimer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Bytes that arrived are never dropped, even when the deadline fired at the same moment.
    if (n > 0) co_return n;
    if (order[0] == 1 && !timerEc) co_return fail(ErrTimeout);
    if (readEc == asio::error::eof) readEnded_ = true;
    if (readEc) co_return fail(fromErrorCode(readEc));
    co_return size_t{0};
}

asio::awaitable<Result<size_t>> TcpConn::write(std::span<const uint8_t> data) {
    if (writeDeadline_ == TimePoint{}) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(fromErrorCode(ec));
        co_return n;
    }
    if (Clock::now() >= writeDeadline_) co_return fail(ErrTimeout);
    writeTimer_.expires_at(writeDeadline_);
    auto [order, writeEc, n, timerEc] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::deferred),
            writeTimer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timerEc && n < data.size()) co_return fail(ErrTimeout);
    if (writeEc && n < data.size()) co_return fail(fromErrorCode(writeEc));
    co_return n;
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
