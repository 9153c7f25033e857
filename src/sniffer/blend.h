// Asks several sniffers about one stream, dropping each as soon as it rules the stream out.
#pragma once

#include <initializer_list>
#include <span>

#include <boost/container/small_vector.hpp>

#include "sniffer/sniffer.h"

namespace tarvex::sniffer {

// The candidates for one stream, in the order they are asked. It lives for one sniff, so a sniffer
// that rejected the stream is not asked again. The sniffers must outlive the blend.
class BlendSniffer final : public Sniffer {
public:
    BlendSniffer(std::initializer_list<Sniffer*> candidates) : candidates_(candidates) {}
    explicit BlendSniffer(std::span<Sniffer* const> candidates)
        : candidates_(candidates.begin(), candidates.end()) {}

    // The first candidate's result ends the blend; undecided candidates stay for the next call; when
    // none is left, the unknown result.
    SniffAnswer Sniff(std::span<const uint8_t> data) override;

    size_t candidates() const { return candidates_.size(); }

private:
    boost::container::small_vector<Sniffer*, 4> candidates_;
};

}  // namespace tarvex::sniffer
