// Connections whose two directions close one by one, the adaptor that swaps their reading and
// writing sides, the record of how a connection ended, and the relay that joins two connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "net/stream.h"

namespace tarvex::net {

using Clock = std::chrono::steady_clock;
// A deadline; the default value (the clock's epoch) means none.
using TimePoint = Clock::time_point;

// A read or write cut short by its deadline; compared by identity. It is a cancellation too, so
// readers that resume after a cancellation resume after a deadline.
inline const Error ErrTimeout{"i/o timeout", ErrCanceled};

// What a bulk copy did: the count copied and the first error (none for a clean end of stream).
struct CopyResult {
    int64_t n = 0;
    std::optional<Error> error;
};

// Bulk copy out of a source, for sources that can hand over their data without an extra copy.
class WriterTo {
public:
    virtual ~WriterTo() = default;
    // Copies everything until the end of the stream (no error) or a failure.
    virtual asio::awaitable<CopyResult> WriteTo(AsyncWriter& sink) = 0;
};

// Bulk copy into a sink, for sinks that read straight into their own buffers.
class ReaderFrom {
public:
    virtual ~ReaderFrom() = default;
    // Copies everything from `source` until its end (no error) or a failure.
    virtual asio::awaitable<CopyResult> ReadFrom(AsyncReader& source) = 0;
};

// A byte-stream connection whose directions can be closed one by one.
class DuplexConn : public AsyncStream {
public:
    virtual void Close() = 0;
    // Stop reading: further data from the peer is refused.
    virtual void CloseRead() = 0;
    // Stop writing: the peer sees the end of the stream.
    virtual void CloseWrite() = 0;
    // "host:port", the host in brackets when it is IPv6.
    virtual std::string LocalAddr() const = 0;
    virtual std::string RemoteAddr() const = 0;
    // Applies to reads started after the call; TimePoint{} clears it.
    virtual void SetReadDeadline(TimePoint t) = 0;
    virtual void SetWriteDeadline(TimePoint t) = 0;
    void SetDeadline(TimePoint t) {
        SetReadDeadline(t);
        SetWriteDeadline(t);
    }
};

// A TCP socket as a DuplexConn. Reads and writes try the socket at once and wait for readiness
// only when it has nothing to give or no room: a ready socket costs one system call and no trip
// through the scheduler. Deadlines use one timer per direction, armed only while such a wait with a
// deadline is pending. Separate timers keep re-arming one direction's deadline from aborting the
// other's pending operation.
class TcpConn final : public DuplexConn {
public:
    explicit TcpConn(asio::ip::tcp::socket socket);

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override;
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;
    // One recvmsg / sendmsg over several buffers (at most kMaxParts; further ones are not read).
    asio::awaitable<Result<size_t>> readv(std::span<const std::span<uint8_t>> bufs) override;
    asio::awaitable<Result<size_t>> writev(std::span<const std::span<const uint8_t>> parts) override;
    void Close() override;
    void CloseRead() override;
    void CloseWrite() override;
    std::string LocalAddr() const override { return local_; }
    std::string RemoteAddr() const override { return remote_; }
    void SetReadDeadline(TimePoint t) override { readDeadline_ = t; }
    void SetWriteDeadline(TimePoint t) override { writeDeadline_ = t; }

    void setKeepAlive(bool on);
    asio::ip::tcp::socket& socket() { return socket_; }
    std::optional<asio::ip::tcp::endpoint> remoteEndpoint() const { return remoteEndpoint_; }

    static constexpr size_t kMaxParts = 8;

private:
    asio::awaitable<Result<size_t>> receive(std::span<const asio::mutable_buffer> bufs);
    asio::awaitable<Result<size_t>> send(std::span<asio::const_buffer> parts);
    // Waits until the socket is ready for `what` or the deadline (if any) passes.
    asio::awaitable<Result<void>> waitReady(asio::socket_base::wait_type what, TimePoint deadline,
                                            asio::steady_timer& timer);
    // Lets other work on this thread run; called after a run of operations that never had to wait.
    asio::awaitable<void> yieldThread();

    asio::ip::tcp::socket socket_;
    // Operations in a row, per direction, that completed without waiting.
    unsigned readRun_ = 0;
    unsigned writeRun_ = 0;
    asio::steady_timer readTimer_;
    asio::steady_timer writeTimer_;
    TimePoint readDeadline_{};
    TimePoint writeDeadline_{};
    std::string local_;
    std::string remote_;
    std::optional<asio::ip::tcp::endpoint> remoteEndpoint_;
    bool readEnded_ = false;  // the peer's end of stream was read
};

// "host:port" with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, uint16_t port);
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// A DuplexConn that reads and writes through replacements while closing, addressing and deadlines
// go to the inner connection. Offers bulk copies in both directions.
class ConnAdaptor final : public DuplexConn, public WriterTo, public ReaderFrom {
public:
    ConnAdaptor(std::shared_ptr<DuplexConn> inner, std::shared_ptr<AsyncReader> r, std::shared_ptr<AsyncWriter> w)
        : inner_(std::move(inner)), r_(std::move(r)), w_(std::move(w)) {}

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override { return r_->read(buf); }
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override { return w_->write(data); }
    asio::awaitable<Result<size_t>> readv(std::span<const std::span<uint8_t>> bufs) override { return r_->readv(bufs); }
    asio::awaitable<Result<size_t>> writev(std::span<const std::span<const uint8_t>> parts) override {
        return w_->writev(parts);
    }
    asio::awaitable<CopyResult> WriteTo(AsyncWriter& sink) override;
    asio::awaitable<CopyResult> ReadFrom(AsyncReader& source) override;
    void Close() override { inner_->Close(); }
    void CloseRead() override { inner_->CloseRead(); }
    void CloseWrite() override { inner_->CloseWrite(); }
    std::string LocalAddr() const override { return inner_->LocalAddr(); }
    std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
    void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
    void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

    const std::shared_ptr<DuplexConn>& inner() const { return inner_; }

private:
    std::shared_ptr<DuplexConn> inner_;
    std::shared_ptr<AsyncReader> r_;
    std::shared_ptr<AsyncWriter> w_;
};

// A new adaptor over `conn`; when `conn` is itself an adaptor, over its inner connection, so that
// adaptors never nest.
std::shared_ptr<ConnAdaptor> WrapConn(const std::shared_ptr<DuplexConn>& conn, std::shared_ptr<AsyncReader> r,
                                      std::shared_ptr<AsyncWriter> w);

// How a connection ended; a missing record means it ended well.
struct ConnectionError {
    std::string Status;
    std::string Message;
    std::optional<Error> Cause;
};

inline ConnectionError NewConnectionError(std::string status, std::string message, std::optional<Error> cause) {
    return ConnectionError{std::move(status), std::move(message), std::move(cause)};
}

// Copies `source` into `sink` until the source ends (no error) or a read or write fails, using the
// source's WriteTo or the sink's ReadFrom when offered, else a 32 KiB buffer.
asio::awaitable<CopyResult> copyStream(AsyncWriter& sink, AsyncReader& source);

// One direction: the copy, then CloseWrite on the destination and CloseRead on the source.
asio::awaitable<CopyResult> copyOneWay(DuplexConn& destination, DuplexConn& source);

struct RelayResult {
    int64_t rightToLeft = 0;
    int64_t leftToRight = 0;
    std::optional<Error> error;  // the right-to-left error if any, else the left-to-right one
};

// Joins two connections in both directions with half-close; returns when both directions ended.
asio::awaitable<RelayResult> Relay(DuplexConn& left, DuplexConn& right);

}  // namespace tarvex::net
