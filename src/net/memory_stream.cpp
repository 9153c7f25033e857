/*
 * Implements the in-memory stream: reads take fed bytes from readPos_, limited by the front
 * scripted step, and park on a per-call timer when nothing is available; feed, close and
 * releaseWrites wake the parked call by setting woken and cancelling that timer.
 */
#include "net/memory_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::net {

// A caller bug that a real connection would turn into garbled data.
const Error ErrOverlapping{"MemoryStream: a second read or write while one waits"};

// Unless closed, reads wait for feed or close once `input` runs out.
MemoryStream::MemoryStream(std::span<const uint8_t> input, bool closed) : input_(input.begin(), input.end()) {
    if (closed) end_ = ErrEOF;
}

void MemoryStream::feed(std::span<const uint8_t> bytes) {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    wake(readPark_);
}

void MemoryStream::close(Error end) {
    end_ = std::move(end);
    wake(readPark_);
}

void MemoryStream::releaseWrites() {
    holdWrites_ = false;
    wake(writePark_);
}

void MemoryStream::failWrites(Error error, size_t after) {
    writeError_ = std::move(error);
    writesBeforeError_ = after;
}

asio::awaitable<bool> MemoryStream::wait(Park& park) {
    // A timer per wait, not per stream: the stream may outlive the io_context of one test run.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    park = Park{&timer, false};
    // Forget clears park.timer when the frame ends, whether the wait returns or the coroutine is
    // destroyed, so wake() never touches a dead timer and a later wait is not taken for an
    // overlap.
    struct Forget {
        Park& p;
        ~Forget() { p.timer = nullptr; }
    } forget{park};
    // The wait ends only by cancellation: wake() sets woken first, while an outside cancellation
    // leaves it false.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return park.woken;
}

void MemoryStream::wake(Park& park) {
    if (park.timer != nullptr) {
        park.woken = true;
        park.timer->cancel();
    }
}

asio::awaitable<Result<size_t>> MemoryStream::read(std::span<uint8_t> buf) {
    for (;;) {
        // An error step is consumed and fails this read without moving readPos_.
        if (!steps_.empty() && steps_.front().error) {
            Error e = *steps_.front().error;
            steps_.pop_front();
            co_return fail(std::move(e));
        }
        size_t limit = steps_.empty() ? std::numeric_limits<size_t>::max() : steps_.front().limit;
        size_t avail = input_.size() - readPos_;
        // A zero limit or empty buffer returns 0 at once, still consuming a step; with upTo(3)
        // scripted and 10 bytes fed, reads return 3, then 7.
        if (avail > 0 || limit == 0 || buf.empty()) {
            size_t n = std::min({buf.size(), avail, limit});
            if (n > 0) std::memcpy(buf.data(), input_.data() + readPos_, n);
            readPos_ += n;
            if (!steps_.empty()) steps_.pop_front();
            co_return n;
        }
        if (end_) co_return fail(*end_);
        if (readPark_.timer != nullptr) co_return fail(ErrOverlapping);
        bool woken = co_await wait(readPark_);
        if (!woken) co_return fail(ErrCanceled);
    }
}

asio::awaitable<Result<size_t>> MemoryStream::write(std::span<const uint8_t> data) {
    while (holdWrites_) {
        if (writePark_.timer != nullptr) co_return fail(ErrOverlapping);
        bool woken = co_await wait(writePark_);
        if (!woken) co_return fail(ErrCanceled);
    }
    // With failWrites(e, 2), two writes succeed and every later one fails; failed writes are not
    // counted or recorded.
    if (writeError_) {
        if (writesBeforeError_ == 0) co_return fail(*writeError_);
        --writesBeforeError_;
    }
    ++writeCalls_;
    bytesWritten_ += data.size();
    if (record_) writes_.emplace_back(data.begin(), data.end());
    co_return data.size();
}

std::vector<uint8_t> MemoryStream::written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
}

}  // namespace tarvex::net
