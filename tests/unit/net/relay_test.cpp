/*
 * Exercises the relay layer: how copyStream picks between a source's WriteTo, a sink's ReadFrom
 * and a plain read/write loop; how WrapConn swaps a connection's reader and writer without
 * nesting; which error Relay reports and how it half-closes, using FakeConn pairs; and how TcpConn
 * behaves over real loopback sockets for half-close, per-direction deadlines, vectored I/O and
 * Nagle. In-memory tests go through run(), which fails the test when a coroutine hangs. Socket
 * tests drive one io_context by hand with restart and run_one_until loops, so they can check state
 * between steps, such as a relay that must still be waiting.
 */
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "fake_conn.h"
#include "net/duplex.h"

namespace tarvex::net {
namespace {

using namespace std::chrono_literals;
using tarvex::testing::bytes;
using tarvex::testing::FakeConn;
using tarvex::testing::run;
using tarvex::testing::runFor;
using tcp = asio::ip::tcp;

// ---- copyStream ----

// A source offering WriteTo; its plain read must not be used.
struct BulkSource : AsyncReader, WriterTo {
    // Counts WriteTo calls so the test can tell which bulk path copyStream took.
    int writeTos = 0;
    // A plain read fails loudly, so a fallback to the byte loop shows up as an error rather than
    // passing quietly.
    asio::awaitable<Result<size_t>> read(std::span<uint8_t>) override { co_return fail(Error("plain read used")); }
    asio::awaitable<CopyResult> WriteTo(AsyncWriter&) override {
        ++writeTos;
        // 42 differs from BulkSink's 7, so the returned n alone shows which side did the copy.
        co_return CopyResult{42, std::nullopt};
    }
};

// A sink offering ReadFrom; its plain write must not be used.
struct BulkSink : AsyncWriter, ReaderFrom {
    int readFroms = 0;
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t>) override { co_return fail(Error("plain write used")); }
    asio::awaitable<CopyResult> ReadFrom(AsyncReader&) override {
        ++readFroms;
        // 7 differs from BulkSource's 42, so the returned n alone shows that ReadFrom ran.
        co_return CopyResult{7, std::nullopt};
    }
};

// Hands out `total` bytes and remembers the largest buffer it was given.
struct SizedSource : AsyncReader {
    size_t left;
    size_t largestBuffer = 0;
    explicit SizedSource(size_t total) : left(total) {}
    // Fills min(left, buf.size()) bytes with 'x' and gives ErrEOF once nothing is left. With
    // 100000 bytes and 32768-byte buffers the reads return 32768, 32768, 32768 and 1696, then EOF.
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        // Recorded before the EOF check, so the final empty read counts toward the largest buffer
        // as well.
        largestBuffer = std::max(largestBuffer, buf.size());
        if (left == 0) co_return fail(ErrEOF);
        size_t n = std::min(left, buf.size());
        std::fill_n(buf.begin(), n, uint8_t{'x'});
        left -= n;
        co_return n;
    }
};

// When both sides offer a bulk path, the source's WriteTo wins and ReadFrom stays unused. With a
// plain MemoryStream source the copy falls to the sink's ReadFrom, as n of 7 and the counter show.
TEST(CopyStream, PrefersSourceWriteToThenSinkReadFrom) {
    BulkSource source;
    BulkSink sink;
    CopyResult r = run(copyStream(sink, source));
    EXPECT_EQ(r.n, 42);
    EXPECT_EQ(source.writeTos, 1);
    EXPECT_EQ(sink.readFroms, 0);

    net::MemoryStream plain(bytes("abc"));
    r = run(copyStream(sink, plain));
    EXPECT_EQ(r.n, 7);
    EXPECT_EQ(sink.readFroms, 1);
}

// Covers a clean copy, a read error after partial data and a write error after partial data.
TEST(CopyStream, PlainLoopUses32KiBAndStopsAtTheFirstError) {
    SizedSource source(100000);
    net::MemoryStream sink;
    CopyResult r = run(copyStream(sink, source));
    EXPECT_FALSE(r.error);  // end of stream is no error
    EXPECT_EQ(r.n, 100000);
    // The largest buffer handed to the source fixes the loop's buffer at 32 KiB.
    EXPECT_EQ(source.largestBuffer, 32u * 1024);
    EXPECT_EQ(sink.bytesWritten(), 100000u);

    const Error readFailure("read broke");
    net::MemoryStream failingSource(bytes("abcdef"), false);
    // The first read yields at most 4 bytes and the second fails. The 4 bytes are written before
    // the error surfaces, so n is 4 and the error is the read's own.
    failingSource.script({MemoryStream::upTo(4), MemoryStream::failWith(readFailure)});
    net::MemoryStream sink2;
    r = run(copyStream(sink2, failingSource));
    EXPECT_EQ(r.n, 4);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, readFailure);

    const Error writeFailure("write broke");
    net::MemoryStream source3(bytes("abcdef"));
    source3.script({MemoryStream::upTo(2)});
    net::MemoryStream sink3;
    // n ends at 2, the bytes from the capped first read. Bytes read in the step whose write fails
    // are not counted.
    sink3.failWrites(writeFailure, 1);
    r = run(copyStream(sink3, source3));
    EXPECT_EQ(r.n, 2);  // only what the sink accepted
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, writeFailure);
}

// ---- WrapConn ----

TEST(WrapConn, ReadsAndWritesThroughReplacementsAndNeverNests) {
    // The socket's own input is never returned, because the replacement reader answers every read.
    auto socket = std::make_shared<FakeConn>("socket bytes");
    auto r1 = std::make_shared<MemoryStream>(bytes("first"));
    auto w1 = std::make_shared<MemoryStream>();
    std::shared_ptr<ConnAdaptor> first = WrapConn(socket, r1, w1);
    EXPECT_EQ(first->inner(), socket);

    auto r2 = std::make_shared<MemoryStream>(bytes("second"));
    auto w2 = std::make_shared<MemoryStream>();
    // Wrapping an adaptor again still reports the raw socket as inner, so adaptors do not stack.
    std::shared_ptr<ConnAdaptor> second = WrapConn(first, r2, w2);
    EXPECT_EQ(second->inner(), socket);

    std::array<uint8_t, 16> buf{};
    // Only r2 answers the read, so the outer wrap's reader replaces the inner wrap's reader rather
    // than chaining to it.
    Result<size_t> n = run(second->read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "second");
    ASSERT_TRUE(run(second->write(bytes("out"))));
    EXPECT_EQ(w2->written().size(), 3u);
    // Neither the inner wrap's writer nor the socket sees the write.
    EXPECT_TRUE(w1->writes().empty());
    EXPECT_TRUE(socket->stream.writes().empty());

    // Bulk copies go through the replacements too.
    MemoryStream sink;
    // Copying out of the first adaptor yields r1's five bytes, so bulk copies use the replacement
    // reader and not the socket.
    CopyResult copied = run(copyStream(sink, *first));
    EXPECT_EQ(copied.n, 5);
    EXPECT_EQ(sink.written().size(), 5u);

    // Deadlines and closes are not replaced; they reach the socket through both layers.
    const TimePoint t = Clock::now() + 5s;
    second->SetReadDeadline(t);
    second->CloseWrite();
    second->Close();
    EXPECT_EQ(socket->readDeadline, t);
    EXPECT_EQ(socket->closeWrites, 1);
    EXPECT_EQ(socket->closes, 1);
}

// ---- Relay over in-memory connections ----

struct RelayCase {
    const char* name;
    std::optional<Error> leftReadError;    // left -> right source fails
    std::optional<Error> rightWriteError;  // toward the target
    std::optional<Error> rightReadError;   // right -> left source fails
    std::optional<Error> leftWriteError;   // toward the client
    // The error Relay must report, or none when both directions finish cleanly.
    std::optional<Error> expected;
};

// Each error is distinct, so an equality check names exactly which failure Relay reported.
const Error kLeftRead("left read");
const Error kRightWrite("right write");
const Error kRightRead("right read");
const Error kLeftWrite("left write");

// Gives gtest the case name when it prints a failing parameter.
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayErrors : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayErrors, ReportsRightToLeftFirstAndHalfClosesBothWays) {
    const RelayCase& c = GetParam();
    FakeConn left("from-client");
    // 12 bytes against the client's 11, so the two directions' counts cannot be confused.
    FakeConn right("from-target!");
    // The scripted failure replaces the first read, so that direction copies nothing.
    if (c.leftReadError) left.stream.script({MemoryStream::failWith(*c.leftReadError)});
    if (c.rightReadError) right.stream.script({MemoryStream::failWith(*c.rightReadError)});
    if (c.rightWriteError) right.stream.failWrites(*c.rightWriteError);
    if (c.leftWriteError) left.stream.failWrites(*c.leftWriteError);

    RelayResult r = run(Relay(left, right));
    // The presence of an error must match exactly; a spurious error on a clean case fails here.
    ASSERT_EQ(r.error.has_value(), c.expected.has_value());
    if (c.expected) {
        EXPECT_EQ(*r.error, *c.expected) << r.error->what();
    }
    // Byte counts are checked only for directions with no injected failure.
    if (!c.leftReadError && !c.rightWriteError) {
        EXPECT_EQ(r.leftToRight, 11);
        EXPECT_EQ(right.written(), "from-client");
    }
    if (!c.rightReadError && !c.leftWriteError) {
        EXPECT_EQ(r.rightToLeft, 12);
        EXPECT_EQ(left.written(), "from-target!");
    }
    // Each direction half-closes once, whatever its outcome; nothing is fully closed.
    for (FakeConn* conn : {&left, &right}) {
        EXPECT_EQ(conn->closeWrites, 1);
        EXPECT_EQ(conn->closeReads, 1);
        EXPECT_EQ(conn->closes, 0);
    }
}

// The last two rows fix the precedence: when both directions fail, the right-to-left error is
// reported. For example, kLeftWrite beats kRightWrite because the left write happens in the
// right-to-left direction.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayErrors,
    ::testing::Values(RelayCase{"Clean", {}, {}, {}, {}, {}},
                      RelayCase{"TargetWriteFailsOtherWayClean", {}, kRightWrite, {}, {}, kRightWrite},
                      RelayCase{"ClientReadFailsOtherWayClean", kLeftRead, {}, {}, {}, kLeftRead},
                      RelayCase{"ClientWriteFailsOtherWayClean", {}, {}, {}, kLeftWrite, kLeftWrite},
                      RelayCase{"BothFailRightToLeftWins", kLeftRead, {}, kRightRead, {}, kRightRead},
                      RelayCase{"BothWritesFailRightToLeftWins", {}, kRightWrite, {}, kLeftWrite, kLeftWrite}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Over real sockets ----

// Two connected loopback sockets on `io`.
std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& io) {
    // Port 0 picks a free port. The synchronous connect completes against the listen backlog
    // before accept runs, so no io_context run is needed.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
}

// Reads until the end of the stream; the text read so far stays visible while it waits.
asio::awaitable<Result<size_t>> drain(tcp::socket& s, std::string& got, bool& ended) {
    std::array<char, 64> buf{};
    for (;;) {
        // as_tuple turns errors into values. Bytes are appended before ec is checked, so a read
        // that both delivers data and reports an error keeps that data.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf.data(), n);
        if (ec) {
            ended = true;
            // End of stream counts as success and returns the total length read.
            if (ec == asio::error::eof) co_return got.size();
            co_return fail(fromErrorCode(ec));
        }
    }
}

TEST(RelayTcp, HalfCloseReachesTargetAndRelayWaitsForTheOtherDirection) {
    asio::io_context io;
    // client talks to leftSocket and target talks to rightSocket; the relay joins leftSocket to
    // rightSocket.
    auto [client, leftSocket] = socketPair(io);
    auto [target, rightSocket] = socketPair(io);
    TcpConn left(std::move(leftSocket));
    TcpConn right(std::move(rightSocket));

    std::optional<RelayResult> relayed;
    // The handler runs only when both directions have ended.
    asio::co_spawn(io, Relay(left, right), [&](std::exception_ptr, RelayResult r) { relayed = r; });

    asio::write(client, asio::buffer(std::string_view("0123456789")));
    // Half-closing the client ends the left-to-right direction with 10 bytes.
    client.shutdown(tcp::socket::shutdown_send);

    std::string atTarget;
    bool targetSawEnd = false;
    // Running io here also drives the relay's coroutines, which carry the bytes and the half-close
    // across to the target.
    auto targetRead = runFor(io, drain(target, atTarget, targetSawEnd), 5s);
    ASSERT_TRUE(targetRead && *targetRead) << "target never saw the end of the stream";
    EXPECT_EQ(atTarget, "0123456789");

    // The target is still open: the relay must keep waiting on it.
    io.restart();
    // During this 100 ms window the open right-to-left direction must keep the relay from
    // finishing.
    io.run_for(100ms);
    EXPECT_FALSE(relayed);

    // Ending the target's send side closes the last open direction, with 0 bytes.
    target.shutdown(tcp::socket::shutdown_send);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!relayed && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_until(deadline);
    }
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->rightToLeft, 0);
    EXPECT_EQ(relayed->leftToRight, 10);
    EXPECT_FALSE(relayed->error) << relayed->error->what();

    // The client sees the end of the target's stream.
    std::array<char, 4> buf{};
    boost::system::error_code ec;
    // A zero-byte read with eof means the relay half-closed the client-facing socket after the
    // target ended.
    EXPECT_EQ(client.read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
}

// ---- TcpConn deadlines ----

class TcpConnDeadline : public ::testing::Test {
protected:
    // Each test gets a fresh pair: peer is the raw end that sends data, and conn is the end under
    // test.
    TcpConnDeadline() {
        auto [a, b] = socketPair(io);
        peer = std::make_unique<tcp::socket>(std::move(a));
        conn = std::make_unique<TcpConn>(std::move(b));
    }
    // Reads once from conn, giving the text or the error.
    std::optional<Result<std::string>> readOnce(std::chrono::milliseconds limit = 5s) {
        // nullopt means the read hung past limit, which is distinct from a read that returned an
        // error.
        return runFor(io, readText(*conn), limit);
    }
    static asio::awaitable<Result<std::string>> readText(TcpConn& c) {
        std::array<uint8_t, 64> buf{};
        Result<size_t> n = co_await c.read(buf);
        if (!n) co_return fail(n.error());
        co_return std::string(buf.begin(), buf.begin() + *n);
    }

    asio::io_context io;
    std::unique_ptr<tcp::socket> peer;
    std::unique_ptr<TcpConn> conn;
};

TEST_F(TcpConnDeadline, TimeoutLosesNoByteAndClearingWaitsAgain) {
    const auto start = Clock::now();
    // No data is sent, so the read can end only through the 50 ms deadline.
    conn->SetReadDeadline(start + 50ms);
    auto r = readOnce();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(ErrTimeout)) << r->error().what();
    // The timeout must not fire before the deadline.
    EXPECT_GE(Clock::now() - start, 50ms);

    // Data sent after the timeout is there for the next read.
    asio::write(*peer, asio::buffer(std::string_view("late")));
    conn->SetReadDeadline(Clock::now() + 5s);
    r = readOnce();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "late");

    // With the deadline cleared a read waits past the old deadline.
    conn->SetReadDeadline(TimePoint{});
    std::optional<Result<std::string>> cleared;
    asio::co_spawn(io, readText(*conn), [&](std::exception_ptr, Result<std::string> v) { cleared = v; });
    io.restart();
    // 150 ms is well past the cleared 50 ms deadline, so a still-pending read proves no deadline
    // is armed.
    io.run_for(150ms);
    EXPECT_FALSE(cleared);
    asio::write(*peer, asio::buffer(std::string_view("x")));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cleared && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_until(deadline);
    }
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_EQ(**cleared, "x");
}

// A deadline already in the past fails the call at once, even when data is waiting to be read.
TEST_F(TcpConnDeadline, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
    asio::write(*peer, asio::buffer(std::string_view("ready")));
    conn->SetReadDeadline(Clock::now() - 1ms);
    auto r = readOnce(1s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(ErrTimeout));

    conn->SetWriteDeadline(Clock::now() - 1ms);
    auto w = runFor(io, conn->write(bytes("x")), 1s);
    ASSERT_TRUE(w);
    ASSERT_FALSE(*w);
    EXPECT_TRUE(w->error().is(ErrTimeout));

    // SetDeadline clears both directions. The "ready" bytes were kept through the failed read and
    // come back now.
    conn->SetDeadline(TimePoint{});
    r = readOnce();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "ready");
}

// Read and write deadlines are independent: completing a write with its own deadline must not
// cancel a pending read.
TEST_F(TcpConnDeadline, WriteWithDeadlineLeavesAPendingReadAlone) {
    conn->SetReadDeadline(Clock::now() + 5s);
    std::optional<Result<std::string>> pending;
    asio::co_spawn(io, readText(*conn), [&](std::exception_ptr, Result<std::string> v) { pending = v; });
    io.restart();
    // Gives the read time to start waiting with its deadline armed.
    io.run_for(20ms);  // the read is now waiting with its deadline armed

    conn->SetWriteDeadline(Clock::now() + 5s);
    auto written = runFor(io, conn->write(bytes("ping")), 5s);
    ASSERT_TRUE(written && *written);
    // The read must still be pending after the write finishes.
    EXPECT_FALSE(pending) << "the write's deadline cut the read short: "
                          << (pending && !*pending ? pending->error().what() : std::string());

    asio::write(*peer, asio::buffer(std::string_view("pong")));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pending && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_until(deadline);
    }
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ(**pending, "pong");
}

// ---- TcpConn scatter and gather ----

TEST(TcpConnVectored, GatherWriteArrivesWholeAndScatterReadFillsInOrder) {
    // The cases cover no parts, empty parts, many small parts, and a 7 MiB total.
    const std::vector<size_t> cases[] = {
        {},
        {0, 5, 0},
        {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5},  // more parts than one system call takes
        {6 << 20, 1, 1 << 20},              // more than the socket buffers hold: waits for room
    };
    for (const std::vector<size_t>& sizes : cases) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        asio::io_context io;
        auto [a, b] = socketPair(io);
        TcpConn writer(std::move(a)), reader(std::move(b));
        std::vector<std::vector<uint8_t>> data;
        std::vector<std::span<const uint8_t>> parts;
        std::vector<uint8_t> sent;
        for (size_t n : sizes) {
            data.emplace_back(n);
            // Each byte mixes the running offset, the index times 13 and the part number.
            // Neighbouring parts therefore differ, and any misordering breaks the comparison; the
            // uint8_t cast wraps the values.
            for (size_t i = 0; i < n; ++i) data.back()[i] = static_cast<uint8_t>(sent.size() + i * 13 + data.size());
            sent.insert(sent.end(), data.back().begin(), data.back().end());
        }
        for (const auto& d : data) parts.emplace_back(d);

        std::optional<Result<size_t>> written;
        // The write is spawned rather than awaited because the large case can finish only while
        // the reader drains the socket.
        asio::co_spawn(io, writer.writev(parts), [&](std::exception_ptr, Result<size_t> r) { written = r; });
        // Three buffers, the middle one empty: a read fills the first before it touches the last.
        auto readAll = [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
            std::vector<uint8_t> got, first(7), last(4096);
            const std::array<std::span<uint8_t>, 3> bufs = {std::span<uint8_t>(first), std::span<uint8_t>(),
                                                            std::span<uint8_t>(last)};
            // The empty case runs no reads at all.
            while (got.size() < sent.size()) {
                Result<size_t> n = co_await reader.readv(bufs);
                if (!n) co_return fail(n.error());
                // readv fills first before last. For n of 10, 7 bytes come from first and 3 from
                // last.
                const size_t inFirst = std::min(*n, first.size());
                got.insert(got.end(), first.begin(), first.begin() + inFirst);
                got.insert(got.end(), last.begin(), last.begin() + (*n - inFirst));
            }
            co_return got;
        };
        std::optional<Result<std::vector<uint8_t>>> received = runFor(io, readAll());
        ASSERT_TRUE(received && *received);
        EXPECT_TRUE(**received == sent);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The writer may still have work queued after the reader has everything, so io runs until
        // its handler fires.
        while (!written && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_until(deadline);
        }
        ASSERT_TRUE(written && *written);
        EXPECT_EQ(**written, sent.size());
    }
}

// A small reply must not wait for the ACK of the previous one.
TEST(TcpConnOptions, TurnsNagleOff) {
    asio::io_context io;
    auto [a, b] = socketPair(io);
    TcpConn conn(std::move(b));
    asio::ip::tcp::no_delay option;
    // Reading the option back from the socket shows that TcpConn's constructor set TCP_NODELAY.
    conn.socket().get_option(option);
    EXPECT_TRUE(option.value());
}

}  // namespace
}  // namespace tarvex::net
