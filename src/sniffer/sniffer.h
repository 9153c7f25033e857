// The sniff types that the pipeline and the protocol sniffers share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "metrics/shadowsocks_metrics.h"

namespace tarvex::sniffer {

// What a sniff found. The engine declares the interface so that it need not depend on the sniffers;
// the sniffers' results implement that same interface.
using SniffedResult = metrics::SniffedResult;

// A sniffer's answer: a result (the stream is of its protocol), ErrUndecided (too few bytes to
// tell), or any other error (the stream is not of its protocol).
using SniffAnswer = Result<std::shared_ptr<SniffedResult>>;

// Too few bytes to decide yet; compared by identity.
inline const Error ErrUndecided{"not enough information for making a decision"};
// The client did not give enough bytes to decide within the sniff's time; compared by identity.
inline const Error ErrSniffTimeout{"timeout on sniffing"};

// Looks at the bytes a client sent so far. The protocol sniffers keep no state between calls, so
// they may be shared by every connection.
class Sniffer {
public:
    virtual ~Sniffer() = default;
    virtual SniffAnswer Sniff(std::span<const uint8_t> data) = 0;
};

// A plain function used as a Sniffer.
class SniffFunc final : public Sniffer {
public:
    using Fn = SniffAnswer (*)(std::span<const uint8_t>);
    constexpr explicit SniffFunc(Fn fn) : fn_(fn) {}
    SniffAnswer Sniff(std::span<const uint8_t> data) override { return fn_(data); }

private:
    Fn fn_;
};

}  // namespace tarvex::sniffer
