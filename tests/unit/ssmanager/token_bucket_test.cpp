/*
 * Tests the token bucket that paces transfers and the upload and download limiters that charge it.
 * TakeAt is driven with explicit time points, so refill and debt can be checked exactly. A
 * parameterised test simulates a consumer over 200 seconds to check the long-run rate. The limiter
 * tests use a scripted bucket with a fixed wait to show when Take is called relative to the read
 * or write, and a real bucket to show throttling after the first second's worth.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../net/fake_conn.h"
#include "net/memory_stream.h"
#include "shadowsocks/speed_limit.h"
#include "ssmanager/token_bucket.h"

namespace tarvex::ssmanager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvex::testing::bytes;
using Clock = TokenBucket::Clock;

// A fixed base time: TakeAt is given times explicitly, so no real clock affects these checks.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(TokenBucket, StartsFullAndChargesDebt) {
    TokenBucket bucket(1000, t0);
    EXPECT_EQ(bucket.TakeAt(1000, t0), 0ns);
    // At 1000 bytes per second the bucket starts with 1000 tokens. Taking 500 more leaves -500,
    // and the wait is the debt over the rate: 500 / 1000 s = 500 ms.
    EXPECT_EQ(bucket.TakeAt(500, t0), 500ms);         // paying goes below zero
    // After 250 ms, 250 tokens have refilled, leaving -250 and a 250 ms wait. At 500 ms the debt
    // is gone, and one more byte costs 1 ms.
    EXPECT_EQ(bucket.TakeAt(0, t0 + 250ms), 250ms);   // half the debt refilled
    EXPECT_EQ(bucket.TakeAt(0, t0 + 500ms), 0ns);
    EXPECT_EQ(bucket.TakeAt(1, t0 + 500ms), 1ms);
}

TEST(TokenBucket, RefillStopsAtCapacity) {
    TokenBucket bucket(1000, t0);
    // Capacity is 1000 tokens, so after ten seconds the bucket holds 1000. Taking 2000 then leaves
    // -1000, a one-second wait.
    EXPECT_EQ(bucket.TakeAt(1000, t0), 0ns);
    // Ten idle seconds refill one second's worth only.
    EXPECT_EQ(bucket.TakeAt(2000, t0 + 10s), 1s);
}

struct RateCase {
    int64_t rate;
    int64_t chunk;
};

// Lets gtest print a failing parameter as rate and chunk size.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " B/s in " << c.chunk << "-byte chunks"; }

class TokenBucketRate : public ::testing::TestWithParam<RateCase> {};

// A consumer that wakes every millisecond and takes chunks until it is told to wait.
TEST_P(TokenBucketRate, LongRunMeetsTheRateWithinOnePercent) {
    const auto [rate, chunk] = GetParam();
    TokenBucket bucket(rate, t0);
    const auto span = 200s;
    int64_t taken = 0;
    Clock::time_point readyAt = t0;
    // Time advances in 1 ms steps over 200 s. At each step, chunks are taken while no wait is
    // pending, and each Take's wait sets when the next chunk may go.
    for (auto now = t0; now < t0 + span; now += 1ms) {
        while (now >= readyAt) {
            readyAt = now + bucket.TakeAt(chunk, now);
            taken += chunk;
        }
    }
    // Beyond the first full bucket, the refill is all that paid.
    const double achieved = static_cast<double>(taken - rate) / std::chrono::duration<double>(span).count();
    EXPECT_NEAR(achieved, static_cast<double>(rate), 0.01 * static_cast<double>(rate));
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenBucketRate,
                         ::testing::Values(RateCase{1000, 100}, RateCase{1000, 999}, RateCase{1 << 20, 16384},
                                           RateCase{100 << 20, 32768}, RateCase{100 << 20, 4 << 20}),
                         [](const auto& info) {
                             // Test names show the rate and chunk, such as Rate1000Chunk100.
                             return fmt::format("Rate{}Chunk{}", info.param.rate, info.param.chunk);
                         });

// ---- limiters ----

// Returns a fixed wait and notes what was taken and what the stream looked like at that moment.
struct ScriptedBucket final : shadowsocks::SpeedBucket {
    std::chrono::nanoseconds wait;
    std::function<void()> onTake;
    std::vector<int64_t> taken;
    explicit ScriptedBucket(std::chrono::nanoseconds w) : wait(w) {}
    // Records each request and calls onTake before returning the fixed wait, so a test can see the
    // stream's state at the moment of charging.
    std::chrono::nanoseconds Take(int64_t n) override {
        taken.push_back(n);
        if (onTake) onTake();
        return wait;
    }
};

// Runs `task` for 50 ms (it must still be waiting), then to its end; returns the result and elapsed time.
template <typename T>
std::pair<std::optional<T>, Clock::duration> runThrottled(asio::io_context& io, asio::awaitable<T> task) {
    const auto start = Clock::now();
    std::optional<T> out;
    // The exception pointer is ignored; only a delivered value ends the wait.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out = std::move(v); });
    // 50 ms is below any wait the tests script or expect, so the task must still be pending here.
    io.run_for(50ms);
    EXPECT_FALSE(out) << "finished before the bucket's wait";
    const auto deadline = start + 10s;
    while (!out && Clock::now() < deadline) {
        io.restart();
        // run_for stops the context, so it is restarted each turn until the task finishes or ten
        // seconds pass.
        io.run_one_until(deadline);
    }
    return {std::move(out), Clock::now() - start};
}

TEST(UploadLimiter, ReadsFirstThenWaitsForWhatItRead) {
    asio::io_context io;
    auto source = std::make_shared<net::MemoryStream>(bytes("hello"));
    auto bucket = std::make_shared<ScriptedBucket>(300ms);
    size_t unreadAtTake = 99;
    bucket->onTake = [&] { unreadAtTake = source->unread(); };
    shadowsocks::UploadLimiter limiter(source, bucket, io.get_executor());

    std::array<uint8_t, 64> buf{};
    auto [n, elapsed] = runThrottled(io, limiter.read(buf));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 5u);
    // No bytes were left unread when Take ran, so the read came first and only the 5 bytes
    // actually read were charged.
    EXPECT_EQ(unreadAtTake, 0u);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(bucket->taken, std::vector<int64_t>{5});

    // The end of the stream costs nothing.
    bucket->wait = 0ns;
    auto end = tarvex::testing::runFor(io, limiter.read(buf));
    ASSERT_TRUE(end);
    // At end of stream the read returns ErrEOF, and Take is not called again.
    EXPECT_TRUE(!*end && end->error().is(net::ErrEOF));
    EXPECT_EQ(bucket->taken, std::vector<int64_t>{5});
}

TEST(DownloadLimiter, WaitsBeforeWriting) {
    asio::io_context io;
    auto sink = std::make_shared<net::MemoryStream>();
    auto bucket = std::make_shared<ScriptedBucket>(300ms);
    size_t writesAtTake = 99;
    bucket->onTake = [&] { writesAtTake = sink->writeCalls(); };
    shadowsocks::DownloadLimiter limiter(sink, bucket, io.get_executor());

    auto [n, elapsed] = runThrottled(io, limiter.write(bytes("abc")));
    ASSERT_TRUE(n && *n);
    // No write had happened when Take ran, so the wait comes before the write.
    EXPECT_EQ(writesAtTake, 0u);
    EXPECT_EQ(sink->writeCalls(), 1u);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(bucket->taken, std::vector<int64_t>{3});
}

TEST(DownloadLimiter, RealBucketThrottlesBeyondTheFirstSecond) {
    asio::io_context io;
    auto sink = std::make_shared<net::MemoryStream>();
    shadowsocks::DownloadLimiter limiter(sink, std::make_shared<TokenBucket>(1000), io.get_executor());
    const std::vector<uint8_t> full(1000), more(250);
    const auto start = Clock::now();
    auto first = tarvex::testing::runFor(io, limiter.write(full));
    ASSERT_TRUE(first && *first);
    // The first 1000 bytes use exactly the full bucket, so they go through without waiting.
    EXPECT_LT(Clock::now() - start, 100ms);  // a full bucket pays at once
    auto [second, elapsed] = runThrottled(io, limiter.write(more));
    ASSERT_TRUE(second && *second);
    // The next 250 bytes leave a debt of up to 250 tokens, about 250 ms at 1000 B/s, less whatever
    // refilled since the first write. Hence the lower bound of 200 ms.
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(sink->bytesWritten(), 1250u);
}

}  // namespace
}  // namespace tarvex::ssmanager
