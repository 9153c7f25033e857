// Shared by the sniffer tests: byte helpers, a ClientHello builder and a client stream whose reads
// honour the deadline set through the sniff's setter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/shadowsocks_metrics.h"
#include "net/duplex.h"
#include "net/memory_stream.h"
#include "sniffer/sniffer.h"

namespace tarvex::sniffer::testing {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

inline void put16(Bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// One extension: type and body.
struct Extension {
    uint16_t type;
    Bytes body;
};

// The server-name extension body with one entry of `nameType`.
inline Bytes serverNameBody(std::string_view name, uint8_t nameType = 0) {
    Bytes entry{nameType};
    put16(entry, name.size());
    append(entry, span(name));
    Bytes body;
    put16(body, entry.size());
    append(body, entry);
    return body;
}

// The parts of a ClientHello body, each easy to break on purpose.
struct Hello {
    size_t sessionID = 32;
    size_t cipherSuites = 4;  // bytes
    Bytes compression{0};
    std::vector<Extension> extensions{{0x000a, {0, 2, 0, 0x1d}}, {0, serverNameBody("Example.COM")}, {0x002b, {2, 3, 4}}};

    Bytes body() const {
        Bytes b{0x01, 0, 0, 0, 0x03, 0x03};  // type, length (not checked), version
        b.resize(b.size() + 32, 0xab);      // random
        b.push_back(static_cast<uint8_t>(sessionID));
        b.resize(b.size() + sessionID, 0x5a);
        put16(b, cipherSuites);
        for (size_t i = 0; i < cipherSuites; ++i) b.push_back(static_cast<uint8_t>(0x13 + i % 2));
        b.push_back(static_cast<uint8_t>(compression.size()));
        append(b, compression);
        Bytes ext;
        for (const Extension& e : extensions) {
            put16(ext, e.type);
            put16(ext, e.body.size());
            append(ext, e.body);
        }
        put16(b, ext.size());
        append(b, ext);
        return b;
    }
};

// A handshake record around `body`.
inline Bytes record(const Bytes& body, uint8_t type = 0x16, uint8_t major = 3, uint8_t minor = 1) {
    Bytes r{type, major, minor};
    put16(r, body.size());
    append(r, body);
    return r;
}

// A client's stream: what is fed arrives, a read with a deadline set fails with ErrTimeout when it
// passes (losing no byte), a read without one waits for as long as it takes.
class DeadlineClient final : public net::AsyncReader {
public:
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        ++reads;
        deadlinesAtRead.push_back(deadline);
        if (deadline == net::TimePoint{}) co_return co_await stream.read(buf);
        if (net::Clock::now() >= deadline) co_return fail(net::ErrTimeout);
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        using namespace asio::experimental::awaitable_operators;
        auto racing = stream.read(buf) || timer.async_wait(asio::use_awaitable);
        std::variant<Result<size_t>, std::monostate> won = co_await std::move(racing);
        if (won.index() == 0) co_return std::get<0>(std::move(won));
        co_return fail(net::ErrTimeout);
    }

    metrics::SetReadDeadline setter() {
        return [this](net::TimePoint t) { deadline = t; };
    }

    net::MemoryStream stream;
    net::TimePoint deadline{};
    int reads = 0;
    std::vector<net::TimePoint> deadlinesAtRead;
};

}  // namespace tarvex::sniffer::testing
