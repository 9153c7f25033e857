#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/stream.h"

namespace tarvex::net {
namespace {

// Hands out scripted pieces, then ends the stream.
struct ScriptedReader : AsyncReader {
    std::deque<std::string> pieces;
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        if (pieces.empty()) co_return fail(ErrEOF);
        std::string& p = pieces.front();
        size_t n = std::min(p.size(), buf.size());
        std::memcpy(buf.data(), p.data(), n);
        p.erase(0, n);
        if (p.empty()) pieces.pop_front();
        co_return n;
    }
};

Result<void> runReadFull(ScriptedReader& r, std::span<uint8_t> buf) {
    asio::io_context io;
    auto f = asio::co_spawn(io, readFull(r, buf), asio::use_future);
    io.run();
    return f.get();
}

TEST(ReadFull, JoinsPiecesAndTellsTheTwoEnds) {
    std::array<uint8_t, 5> buf{};
    ScriptedReader whole;
    whole.pieces = {"ab", "c", "defg"};
    ASSERT_TRUE(runReadFull(whole, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), "abcde");
    ASSERT_TRUE(runReadFull(whole, std::span(buf).first(2)));  // the rest stays for the next read
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 2), "fg");

    ScriptedReader empty;
    EXPECT_TRUE(runReadFull(empty, buf).error().is(ErrEOF));
    ScriptedReader cut;
    cut.pieces = {"abc"};
    EXPECT_TRUE(runReadFull(cut, buf).error().is(ErrUnexpectedEOF));
}

}  // namespace
}  // namespace tarvex::net
