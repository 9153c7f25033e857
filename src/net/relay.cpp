/*
 * Implements the bulk copy and the bidirectional relay: copyStream picks a source's WriteTo, else
 * a sink's ReadFrom, else a buffered loop; copyOneWay wraps it with the half-closes, and Relay
 * runs two of those at once.
 */
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/duplex.h"

namespace tarvex::net {

asio::awaitable<CopyResult> copyStream(AsyncWriter& sink, AsyncReader& source) {
    if (auto* bulk = dynamic_cast<WriterTo*>(&source)) co_return co_await bulk->WriteTo(sink);
    if (auto* bulk = dynamic_cast<ReaderFrom*>(&sink)) co_return co_await bulk->ReadFrom(source);
    CopyResult result;
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
        Result<size_t> n = co_await source.read(buf);
        if (!n) {
            if (!n.error().is(ErrEOF)) result.error = n.error();
            co_return result;
        }
        // A zero count is an empty chunk, not the end, so the loop reads again.
        if (*n == 0) continue;
        Result<size_t> w = co_await sink.write(std::span(buf).first(*n));
        if (w) result.n += static_cast<int64_t>(*w);
        if (!w) {
            result.error = w.error();
            co_return result;
        }
    }
}

// Copying from the replacement reader lets it offer its own WriteTo, since copyStream checks r_
// again.
asio::awaitable<CopyResult> ConnAdaptor::WriteTo(AsyncWriter& sink) { return copyStream(sink, *r_); }

asio::awaitable<CopyResult> ConnAdaptor::ReadFrom(AsyncReader& source) { return copyStream(*w_, source); }

std::shared_ptr<ConnAdaptor> WrapConn(const std::shared_ptr<DuplexConn>& conn, std::shared_ptr<AsyncReader> r,
                                      std::shared_ptr<AsyncWriter> w) {
    if (auto* adaptor = dynamic_cast<ConnAdaptor*>(conn.get())) {
        return std::make_shared<ConnAdaptor>(adaptor->inner(), std::move(r), std::move(w));
    }
    return std::make_shared<ConnAdaptor>(conn, std::move(r), std::move(w));
}

asio::awaitable<CopyResult> copyOneWay(DuplexConn& destination, DuplexConn& source) {
    CopyResult result = co_await copyStream(destination, source);
    // The half-closes run after success and failure alike, so the destination's peer sees the end
    // of the stream either way.
    destination.CloseWrite();
    source.CloseRead();
    co_return result;
}

asio::awaitable<RelayResult> Relay(DuplexConn& left, DuplexConn& right) {
    using namespace asio::experimental::awaitable_operators;
    // Both directions run concurrently and are awaited together; the first element is
    // left-to-right because it belongs to the first operand.
    auto [leftToRight, rightToLeft] = co_await (copyOneWay(right, left) && copyOneWay(left, right));
    RelayResult result{rightToLeft.n, leftToRight.n, std::nullopt};
    result.error = rightToLeft.error ? rightToLeft.error : leftToRight.error;
    co_return result;
}

}  // namespace tarvex::net
