// An in-memory stand-in for a connection, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "net/stream.h"

namespace tarvex::net {

// The read side hands out bytes given with feed(), shaped by an optional script of read steps; a read
// with nothing to hand out waits until more is fed, the stream is closed, or the read is cancelled
// (then it fails with ErrCanceled and takes nothing). The write side records every write call as one
// element, or only counts them; held writes wait, like a slow peer, and take their bytes only when
// released. Not thread-safe: use it from one thread.
class MemoryStream final : public AsyncStream {
public:
    // One scripted read: hand out at most `limit` bytes, or fail with `error`.
    struct Step {
        size_t limit = std::numeric_limits<size_t>::max();
        std::optional<Error> error;
    };
    static Step upTo(size_t limit) { return Step{limit, std::nullopt}; }
    static Step failWith(Error error) { return Step{0, std::move(error)}; }

    MemoryStream() = default;
    explicit MemoryStream(std::span<const uint8_t> input, bool closed = true);

    // Appends bytes for later reads and wakes a waiting read.
    void feed(std::span<const uint8_t> bytes);
    void feed(std::string_view bytes) { feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); }
    // Once the fed bytes are taken, reads fail with `end` (ErrEOF: a clean end).
    void close(Error end = ErrEOF);
    // Appends steps; each read takes the first step left, later reads take any size.
    void script(std::initializer_list<Step> steps) { steps_.insert(steps_.end(), steps); }
    // Reads everything fed so far again from the start (fed bytes are kept for this).
    void rewind() { readPos_ = 0; }
    size_t unread() const { return input_.size() - readPos_; }

    // From the `after`-th write call on (0: the next), writes fail with `error` and record nothing.
    void failWrites(Error error, size_t after = 0);
    // Writes wait from now on until releaseWrites(); a cancelled one fails with ErrCanceled.
    void holdWrites() { holdWrites_ = true; }
    void releaseWrites();
    // Counts writes without keeping their bytes (benchmarks).
    void discardWrites() { record_ = false; }
    // Every successful write call, one element each.
    const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
    // All recorded writes joined.
    std::vector<uint8_t> written() const;
    size_t writeCalls() const { return writeCalls_; }
    size_t bytesWritten() const { return bytesWritten_; }

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override;
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override;

private:
    // Where one waiting operation parks; its timer lives in the waiting coroutine's frame.
    struct Park {
        asio::steady_timer* timer = nullptr;
        bool woken = false;
    };
    // Waits until wake(park); false when cancelled instead.
    static asio::awaitable<bool> wait(Park& park);
    static void wake(Park& park);

    std::vector<uint8_t> input_;
    size_t readPos_ = 0;
    std::optional<Error> end_;
    std::deque<Step> steps_;
    Park readPark_;

    bool holdWrites_ = false;
    Park writePark_;
    bool record_ = true;
    std::optional<Error> writeError_;
    size_t writesBeforeError_ = 0;
    std::vector<std::vector<uint8_t>> writes_;
    size_t writeCalls_ = 0;
    size_t bytesWritten_ = 0;
};

}  // namespace tarvex::net
