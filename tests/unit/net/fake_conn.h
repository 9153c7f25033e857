// Test doubles shared by the net and metrics tests: an in-memory DuplexConn and a coroutine runner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/duplex.h"
#include "net/memory_stream.h"

namespace tarvex::testing {

namespace asio = boost::asio;

// Reads come from `stream`'s fed bytes (script steps inject errors), writes are recorded by it;
// closing and deadline calls are only counted.
class FakeConn : public net::DuplexConn {
public:
    FakeConn() = default;
    explicit FakeConn(std::string_view input, bool closed = true)
        : stream({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, closed) {}

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override { return stream.read(buf); }
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override { return stream.write(data); }
    void Close() override { ++closes; }
    void CloseRead() override { ++closeReads; }
    void CloseWrite() override { ++closeWrites; }
    std::string LocalAddr() const override { return "127.0.0.1:1"; }
    std::string RemoteAddr() const override { return "127.0.0.1:2"; }
    void SetReadDeadline(net::TimePoint t) override { readDeadline = t; }
    void SetWriteDeadline(net::TimePoint t) override { writeDeadline = t; }

    std::string written() const {
        auto all = stream.written();
        return {all.begin(), all.end()};
    }

    net::MemoryStream stream;
    int closes = 0;
    int closeReads = 0;
    int closeWrites = 0;
    net::TimePoint readDeadline{};
    net::TimePoint writeDeadline{};
};

// Runs one coroutine on `io` until it finishes, for at most `limit`; nullopt when it did not finish.
template <typename T>
std::optional<T> runFor(asio::io_context& io, asio::awaitable<T> task,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_until(deadline);
    }
    return out;
}

// The same on a fresh io_context; fails the test when the coroutine hangs.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out = runFor(io, std::move(task));
    if (!out) {
        ADD_FAILURE() << "coroutine did not finish";
        return T{};
    }
    return std::move(*out);
}

inline std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace tarvex::testing
