// The sniff pipeline: reads a client's first bytes within a budget of bytes and reads, asks the
// protocol sniffers about them, and hands back a reader that replays them.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "metrics/shadowsocks_metrics.h"
#include "net/stream.h"
#include "sniffer/sniffer.h"

namespace tarvex::sniffer {

namespace asio = boost::asio;

// The most bytes a sniff reads from a stream.
inline constexpr size_t kSniffBudget = 1024;
// Reads that count towards a decision.
inline constexpr int kSniffAttempts = 2;
// The wait for each read after the first bytes.
inline constexpr std::chrono::milliseconds kSniffReadWait{100};

// Sniffs `r` with the HTTP, TLS and BitTorrent sniffers. The outcome's reader is always set and
// must be used for the rest of the stream. `setDeadline` sets the client's read deadline before
// each read; the deadline may still be in force on return.
asio::awaitable<metrics::SniffOutcome> Sniff(std::shared_ptr<net::AsyncReader> r, metrics::SetReadDeadline setDeadline);

// The same with the given candidate sniffers, asked in their order.
asio::awaitable<metrics::SniffOutcome> Sniff(std::shared_ptr<net::AsyncReader> r, metrics::SetReadDeadline setDeadline,
                                             std::span<Sniffer* const> candidates);

}  // namespace tarvex::sniffer
