/*
 * Runs the protocol sniffing pipeline end to end against a scripted in-memory client. It checks
 * what Sniff returns: the decided protocol and domain, the error, and a reader that replays the
 * captured bytes before the rest of the stream. Each test feeds bytes, may script how many bytes
 * each read returns or make a read fail, then inspects the outcome along with the client's read
 * count and the deadline set before each read. The budget tests show the capture capped at
 * kSniffBudget and the replay reader handing back the capture in one read before live data. The
 * last test swaps in a recording sniffer to see exactly which bytes the candidates are shown.
 */
#include <random>

#include <gtest/gtest.h>

#include "../net/fake_conn.h"
#include "sniff_helpers.h"
#include "sniffer/replay_reader.h"
#include "sniffer/sniff.h"
#include "sniffer/unknown.h"

namespace tarvex::sniffer {
namespace {

using namespace std::chrono_literals;
using net::MemoryStream;
using tarvex::testing::run;
using tarvex::testing::runFor;
using testing::Bytes;
using testing::DeadlineClient;
using testing::span;
using testing::text;

// Everything the replay reader gives until the stream has nothing more for now.
std::string drain(metrics::SniffOutcome& out, DeadlineClient& client) {
    // Closing first makes the final read end with an error once the fed bytes run out, so the loop
    // stops instead of waiting; the fed bytes still come back in order, capture first.
    client.stream.close();
    std::string all;
    std::array<uint8_t, 300> buf{};
    for (;;) {
        // With a 300-byte buffer, a longer capture arrives over several iterations, each appended
        // to the result.
        Result<size_t> n = run(out.reader->read(buf));
        if (!n) return all;
        all += text(std::span(buf).first(*n));
    }
}

class SniffPipeline : public ::testing::Test {
protected:
    // Runs Sniff with the default sniffer list to completion on the test's own loop.
    metrics::SniffOutcome sniff() { return run(Sniff(client, client->setter())); }

    std::shared_ptr<DeadlineClient> client = std::make_shared<DeadlineClient>();
};

TEST_F(SniffPipeline, HTTPRequestInOneSegment) {
    const std::string request = "GET / HTTP/1.1\r\nHost: Example.com\r\nAccept: */*\r\n\r\n";
    client->stream.feed(request);
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error) << out.error->what();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Protocol(), "http");
    // The HTTP domain is the Host header lowercased, with port 80 appended when none is given:
    // "Example.com" gives "example.com:80".
    EXPECT_EQ(out.result->Domain(), "example.com:80");
    EXPECT_EQ(client->reads, 1);
    // The first read waits for the client without a deadline.
    EXPECT_EQ(client->deadlinesAtRead, std::vector<net::TimePoint>{net::TimePoint{}});

    // Bytes fed after sniffing must follow the replayed request, so the replay reader moves on to
    // the live stream.
    client->stream.feed("body");
    EXPECT_EQ(drain(out, *client), request + "body");
}

TEST_F(SniffPipeline, ClientHelloInTwoSegments) {
    const Bytes hello = testing::record(testing::Hello{}.body());
    client->stream.feed(hello);
    // The first read returns 30 bytes, too few to decide, so a second read is needed for the rest.
    client->stream.script({MemoryStream::upTo(30), MemoryStream::upTo(hello.size())});
    const auto start = net::Clock::now();
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error) << out.error->what();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Protocol(), "tls");
    // Unlike HTTP, the TLS server name keeps its case and gets no port.
    EXPECT_EQ(out.result->Domain(), "Example.COM");
    ASSERT_EQ(client->deadlinesAtRead.size(), 2u);
    EXPECT_EQ(client->deadlinesAtRead[0], net::TimePoint{});
    // The second read's deadline is set just before that read to the current time plus
    // kSniffReadWait. It therefore lies between start plus the wait and now plus the wait.
    EXPECT_GE(client->deadlinesAtRead[1], start + kSniffReadWait);
    EXPECT_LE(client->deadlinesAtRead[1], net::Clock::now() + kSniffReadWait);
    EXPECT_EQ(drain(out, *client), text(hello));
}

TEST_F(SniffPipeline, BitTorrentHandshake) {
    // A length byte 0x13, the 19-character name and 48 more bytes make a 68-byte handshake;
    // BitTorrent yields no domain.
    client->stream.feed(std::string("\x13") + "BitTorrent protocol" + std::string(48, '\1'));
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Protocol(), "bittorrent");
    EXPECT_EQ(out.result->Domain(), "");
}

TEST_F(SniffPipeline, BytesThatEverySnifferRejectsAreUnknownAfterOneRead) {
    std::mt19937 rng(7);
    Bytes noise(64);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    // Seed 7 makes the noise repeatable, and a zero first byte makes the sniffers reject it on the
    // first read, so no second read or wait happens.
    noise[0] = 0x00;
    client->stream.feed(noise);
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.result, unknown::Instance());
    EXPECT_EQ(client->reads, 1);
    EXPECT_EQ(drain(out, *client), text(noise));
}

TEST_F(SniffPipeline, TooFewBytesThenSilenceTimesOut) {
    client->stream.feed("\x13" "BitTorren");  // ten bytes: only BitTorrent is left undecided
    const auto start = net::Clock::now();
    metrics::SniffOutcome out = sniff();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, ErrSniffTimeout);
    EXPECT_FALSE(out.result);
    // The second read gets nothing within kSniffReadWait, so sniffing ends with ErrSniffTimeout
    // and no result. The reader is still returned, so the ten bytes are not lost.
    EXPECT_EQ(client->reads, 2);
    EXPECT_GE(net::Clock::now() - start, kSniffReadWait);
    ASSERT_TRUE(out.reader);
    EXPECT_EQ(drain(out, *client), "\x13" "BitTorren");
}

TEST_F(SniffPipeline, ClosedWithoutSendingIsUnknown) {
    // A client that closes before sending anything gets the unknown result, not an error, after
    // the single read that sees the end.
    client->stream.close();
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.result, unknown::Instance());
    EXPECT_EQ(client->reads, 1);
}

TEST_F(SniffPipeline, ClosedAfterTooFewBytesIsUnknown) {
    // A request line without the blank line that ends the headers leaves HTTP undecided. The close
    // then turns it into unknown, while the bytes stay replayable.
    client->stream.feed("GET / HTTP/1.1\r\n");
    client->stream.close();
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.result, unknown::Instance());
    EXPECT_EQ(drain(out, *client), "GET / HTTP/1.1\r\n");
}

TEST_F(SniffPipeline, SilentClientIsWaitedForWithoutADeadline) {
    asio::io_context io;
    std::optional<metrics::SniffOutcome> out;
    asio::co_spawn(io, Sniff(client, client->setter()), [&](std::exception_ptr e, metrics::SniffOutcome o) {
        if (e) std::rethrow_exception(e);
        out = std::move(o);
    });
    // Three read waits pass with no bytes. The first read has no deadline, so the coroutine must
    // still be pending.
    io.run_for(3 * kSniffReadWait);
    EXPECT_FALSE(out) << "a client that has not spoken yet must not be timed out";
    EXPECT_EQ(client->deadline, net::TimePoint{});

    client->stream.feed("GET / HTTP/1.1\r\nHost: late.example\r\n\r\n");
    const auto limit = net::Clock::now() + 5s;
    while (!out && net::Clock::now() < limit) {
        // run_for leaves the context stopped, so it is restarted before each further step. The
        // loop ends when the outcome arrives or after five seconds.
        io.restart();
        io.run_one_until(limit);
    }
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->result->Domain(), "late.example:80");
}

TEST_F(SniffPipeline, EmptyReadsBeforeTheFirstBytesDoNotCount) {
    client->stream.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Three scripted reads return zero bytes before the fourth gets the whole request. Four reads
    // still decide, so empty reads before any bytes are not counted as attempts.
    client->stream.script({MemoryStream::upTo(0), MemoryStream::upTo(0), MemoryStream::upTo(0)});
    metrics::SniffOutcome out = sniff();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Domain(), "h:80");
    EXPECT_EQ(client->reads, 4);
}

TEST_F(SniffPipeline, AFailedFirstReadCountsAsAnAttempt) {
    // The bytes come on the second read: decided.
    client->stream.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The failed first read is followed by one more read, which here brings the full request.
    client->stream.script({MemoryStream::failWith(Error("connection reset"))});
    metrics::SniffOutcome out = sniff();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Domain(), "h:80");

    // Nothing on the second read: the third attempt is the timeout.
    auto silent = std::make_shared<DeadlineClient>();
    silent->stream.script({MemoryStream::failWith(Error("connection reset"))});
    metrics::SniffOutcome timedOut = run(Sniff(silent, silent->setter()));
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(*timedOut.error, ErrSniffTimeout);
    EXPECT_EQ(silent->reads, 2);
}

// A TLS record header announcing `length` bytes, then `total` bytes in all.
Bytes longRecord(size_t length, size_t total) {
    // The bytes are content type 0x16, version 3.1 and a big-endian length. For example,
    // longRecord(1020, 1024) gives length bytes 0x03 0xFC and 1019 body bytes of 0x42, one short
    // of the announced record.
    Bytes b{0x16, 0x03, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    b.resize(total, 0x42);
    return b;
}

TEST_F(SniffPipeline, RecordBeyondTheBudgetFilledAtOnceIsUnknown) {
    // The announced record needs 1025 bytes, more than the budget. The bytes arrive in one read
    // that uses the budget up, so sniffing ends as unknown.
    client->stream.feed(longRecord(1020, 1024));
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.result, unknown::Instance());
    EXPECT_EQ(client->reads, 1);  // the used-up budget ends the stream without a read
}

TEST_F(SniffPipeline, RecordBeyondTheBudgetInPiecesTimesOut) {
    client->stream.feed(longRecord(1020, 1100));
    // The first read is limited to 600 bytes, and the second may take only what is left of the
    // budget. The record is then still incomplete, and the outcome is ErrSniffTimeout rather than
    // unknown.
    client->stream.script({MemoryStream::upTo(600)});
    metrics::SniffOutcome out = sniff();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, ErrSniffTimeout);
    EXPECT_EQ(client->reads, 2);
    // The second read stopped at the budget.
    auto* replay = dynamic_cast<sniffReader*>(out.reader.get());
    ASSERT_NE(replay, nullptr);
    EXPECT_EQ(replay->cached().size(), kSniffBudget);
    // Draining still yields all 1100 bytes: the kSniffBudget bytes of the capture, then the rest
    // left in the stream.
    EXPECT_EQ(drain(out, *client), text(longRecord(1020, 1100)));
}

TEST_F(SniffPipeline, MoreThanTheBudgetAtOnceReplaysTheCaptureThenTheRest) {
    const Bytes big = longRecord(2000, 1500);
    client->stream.feed(big);
    metrics::SniffOutcome out = sniff();
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.result, unknown::Instance());
    // Only kSniffBudget of the 1500 bytes were taken from the stream; the rest stays there until
    // the replay reader passes through to it.
    EXPECT_EQ(client->stream.unread(), 1500 - kSniffBudget);

    std::array<uint8_t, 2048> buf{};
    Result<size_t> first = run(out.reader->read(buf));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, kSniffBudget);  // the capture alone, not mixed with the rest
    Result<size_t> second = run(out.reader->read(buf));
    ASSERT_TRUE(second);
    // The second read returns exactly what the stream still held, starting right after the
    // capture.
    EXPECT_EQ(*second, 1500 - kSniffBudget);
    EXPECT_EQ(text(std::span(buf).first(*second)), text(std::span(big).subspan(kSniffBudget)));
}

// Records every byte string it was asked about; never decides.
class Recorder final : public Sniffer {
public:
    // Returning ErrUndecided on every call keeps the pipeline reading, so each read's accumulated
    // bytes reach the recorder.
    SniffAnswer Sniff(std::span<const uint8_t> data) override {
        seen.push_back(text(data));
        return fail(ErrUndecided);
    }
    std::vector<std::string> seen;
};

TEST_F(SniffPipeline, SniffersSeeOnlyThisStreamsBytes) {
    // Leave a pooled buffer full of another client's bytes.
    auto other = std::make_shared<DeadlineClient>();
    other->stream.feed(std::string(1024, 'Z'));
    // Its outcome is discarded; only the buffer it leaves behind matters.
    run(Sniff(other, other->setter()));

    Recorder recorder;
    Sniffer* const candidates[] = {&recorder};
    client->stream.feed("GET / HTTP/1.1\r\nHo");
    // The first read returns three bytes and the second the remaining fifteen. The recorder is
    // shown "GET", then all 18 bytes gathered so far, with none of the Z bytes. A further silent
    // read ends in the timeout.
    client->stream.script({MemoryStream::upTo(3)});
    metrics::SniffOutcome out = run(Sniff(client, client->setter(), candidates));
    EXPECT_EQ(*out.error, ErrSniffTimeout);
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"GET", "GET / HTTP/1.1\r\nHo"}));
}

}  // namespace
}  // namespace tarvex::sniffer
