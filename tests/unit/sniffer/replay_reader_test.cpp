/*
 * Tests sniffReader, which hands back the bytes captured while sniffing before reading on from the
 * stream. Reads are served from the capture alone until it runs out, then go to the stream, and
 * cached() shows what is left of the capture. WriteTo writes the capture to the sink first, then
 * copies the rest from the source. When the source has its own WriteTo, that is what copies the
 * rest.
 */
#include <gtest/gtest.h>

#include "../net/fake_conn.h"
#include "sniff_helpers.h"
#include "sniffer/replay_reader.h"

namespace tarvex::sniffer {
namespace {

using tarvex::testing::run;
using testing::span;
using testing::text;

// A source that offers a bulk copy, to see that the replay reader passes it on.
class BulkSource final : public net::AsyncReader, public net::WriterTo {
public:
    // Plain reads end at once with EOF, so "bulk" in the sink can only come from WriteTo.
    asio::awaitable<Result<size_t>> read(std::span<uint8_t>) override { co_return fail(net::ErrEOF); }
    asio::awaitable<net::CopyResult> WriteTo(net::AsyncWriter& sink) override {
        ++bulkCopies;
        Result<size_t> w = co_await sink.write(span("bulk"));
        // Reports the bytes written and no error.
        co_return net::CopyResult{static_cast<int64_t>(w.value_or(0)), std::nullopt};
    }
    int bulkCopies = 0;
};

// Reads until the first error, keeping each piece and the error text in angle brackets, so the
// size and order of every read show in the result.
asio::awaitable<std::vector<std::string>> readAll(net::AsyncReader& r, size_t bufSize) {
    std::vector<std::string> pieces;
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
        Result<size_t> n = co_await r.read(buf);
        if (!n) {
            pieces.push_back("<" + n.error().what() + ">");
            co_return pieces;
        }
        pieces.push_back(text(std::span(buf).first(*n)));
    }
}

std::vector<uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SniffReader, ReplaysTheCaptureThenTheStreamNeverMixingThem) {
    auto stream = std::make_shared<net::MemoryStream>(span("rest"), true);
    sniffReader r(stream, vec("captured"));
    // With a 5-byte buffer the 8-byte capture comes out as "captu" and "red"; the short second
    // read is not topped up from the stream, which then gives "rest" and EOF.
    EXPECT_EQ(run(readAll(r, 5)), (std::vector<std::string>{"captu", "red", "rest", "<EOF>"}));
    EXPECT_TRUE(r.cached().empty());
}

TEST(SniffReader, EmptyBufferReadsNothing) {
    auto stream = std::make_shared<net::MemoryStream>(span("rest"), true);
    sniffReader r(stream, vec("ab"));
    std::span<uint8_t> empty;
    // An empty buffer succeeds with 0 while the capture is still unread.
    Result<size_t> n = run(r.read(empty));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(text(r.cached()), "ab");  // nothing was taken from the capture
    EXPECT_EQ(run(readAll(r, 16)), (std::vector<std::string>{"ab", "rest", "<EOF>"}));
    // With the capture used up an empty read does not touch the stream.
    n = run(r.read(empty));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(SniffReader, NoCaptureReadsTheStreamDirectly) {
    auto stream = std::make_shared<net::MemoryStream>(span("abc"), true);
    // With an empty capture every read goes straight to the stream.
    sniffReader r(stream, {});
    EXPECT_EQ(run(readAll(r, 2)), (std::vector<std::string>{"ab", "c", "<EOF>"}));
}

TEST(SniffReader, BulkCopyHandsOverTheCaptureThenUsesTheStreamsOwnCopy) {
    auto source = std::make_shared<BulkSource>();
    sniffReader r(source, vec("head:"));
    net::MemoryStream sink;
    net::CopyResult copied = run(r.WriteTo(sink));
    EXPECT_FALSE(copied.error);
    // n counts both parts: 5 capture bytes plus 4 from the bulk copy.
    EXPECT_EQ(copied.n, 9);
    EXPECT_EQ(text(sink.written()), "head:bulk");
    EXPECT_EQ(source->bulkCopies, 1);

    // A sink that fails on the capture gets nothing more.
    auto source2 = std::make_shared<BulkSource>();
    sniffReader r2(source2, vec("head:"));
    net::MemoryStream failing;
    failing.failWrites(Error("sink broke"));
    net::CopyResult broken = run(r2.WriteTo(failing));
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(broken.error->what(), "sink broke");
    // A failed capture write counts 0 bytes, and the source's own copy is never started.
    EXPECT_EQ(broken.n, 0);
    EXPECT_EQ(source2->bulkCopies, 0);
}

TEST(SniffReader, BulkCopyOverAPlainStream) {
    auto stream = std::make_shared<net::MemoryStream>(span("tail"), true);
    sniffReader r(stream, vec("head:"));
    net::MemoryStream sink;
    net::CopyResult copied = run(r.WriteTo(sink));
    EXPECT_FALSE(copied.error);
    // The plain stream gives the same total: 5 capture bytes plus its own 4.
    EXPECT_EQ(copied.n, 9);
    EXPECT_EQ(text(sink.written()), "head:tail");
}

}  // namespace
}  // namespace tarvex::sniffer
