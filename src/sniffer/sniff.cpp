#include "sniffer/sniff.h"

#include <algorithm>
#include <array>
#include <vector>

#include "sniffer/bittorrent/sniffer.h"
#include "sniffer/blend.h"
#include "sniffer/buffer_pool.h"
#include "sniffer/http/sniffer.h"
#include "sniffer/replay_reader.h"
#include "sniffer/tls/sniffer.h"
#include "sniffer/unknown.h"

namespace tarvex::sniffer {
namespace {

static_assert(BufferPool::kBufferSize == kSniffBudget);

SniffFunc httpSniffer(&http::Sniff);
SniffFunc tlsSniffer(&tls::Sniff);
SniffFunc bittorrentSniffer(&bittorrent::Sniff);
const std::array<Sniffer*, 3> kDefaultCandidates = {&httpSniffer, &tlsSniffer, &bittorrentSniffer};

}  // namespace

asio::awaitable<metrics::SniffOutcome> Sniff(std::shared_ptr<net::AsyncReader> r, metrics::SetReadDeadline setDeadline) {
    return Sniff(std::move(r), std::move(setDeadline), kDefaultCandidates);
}

asio::awaitable<metrics::SniffOutcome> Sniff(std::shared_ptr<net::AsyncReader> r, metrics::SetReadDeadline setDeadline,
                                             std::span<Sniffer* const> candidates) {
    BlendSniffer blend(candidates);
    BufferPool::Loan scratch = ScratchPool().get();
    const std::span<uint8_t> buf = scratch.span();
    size_t filled = 0;  // the bytes received so far; the sniffers never see past them

    // Every way out hands back the captured bytes ahead of the rest of the stream.
    auto outcome = [&](std::shared_ptr<SniffedResult> result, std::optional<Error> error) {
        std::vector<uint8_t> cache(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(filled));
        return metrics::SniffOutcome{std::make_shared<sniffReader>(r, std::move(cache)), std::move(result),
                                     std::move(error)};
    };
    auto deadline = [&](net::TimePoint t) {
        if (setDeadline) setDeadline(t);
    };
    // One read into the rest of the budget; the end of the stream once the budget is used up.
    auto capture = [&]() -> asio::awaitable<Result<size_t>> {
        if (filled == buf.size()) co_return fail(net::ErrEOF);
        co_return co_await r->read(buf.subspan(filled));
    };

    // The first read waits for the client's first bytes without a deadline: a protocol where the
    // server speaks first, or a slow client, must not be refused for its silence. Only from the
    // first bytes (or a failed read) on do the attempts count, and each later read is bounded.
    deadline(net::TimePoint{});
    auto first = capture();
    Result<size_t> n = co_await std::move(first);
    while (n && *n == 0) {
        auto again = capture();
        n = co_await std::move(again);
    }
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            if (attempt > kSniffAttempts) co_return outcome(nullptr, ErrSniffTimeout);
            deadline(net::Clock::now() + kSniffReadWait);
            auto next = capture();
            n = co_await std::move(next);
        }
        if (n && *n > 0) {
            filled += std::min(*n, buf.size() - filled);  // a reader never gives more than asked
            SniffAnswer answer = blend.Sniff(std::span<const uint8_t>(buf.first(filled)));
            if (answer) co_return outcome(std::move(*answer), std::nullopt);
            if (answer.error() != ErrUndecided) co_return outcome(nullptr, answer.error());
            continue;
        }
        // The client closed its side, or the budget is used up, before a decision.
        if (!n && n.error().is(net::ErrEOF)) co_return outcome(unknown::Instance(), std::nullopt);
        // Otherwise the deadline passed or the read failed: the next attempt.
    }
}

}  // namespace tarvex::sniffer
