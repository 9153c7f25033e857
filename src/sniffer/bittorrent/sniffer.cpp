/*
 * Recognises a BitTorrent handshake by its length byte followed by the protocol string; fewer than
 * 20 bytes are undecided.
 */
#include "sniffer/bittorrent/sniffer.h"

#include <algorithm>
#include <string_view>

namespace tarvex::sniffer::bittorrent {
namespace {

constexpr std::string_view kProtocol = "BitTorrent protocol";

}  // namespace

SniffAnswer Sniff(std::span<const uint8_t> data) {
    if (data.size() < 1 + kProtocol.size()) return fail(ErrUndecided);
    if (data[0] != kProtocol.size() || !std::equal(kProtocol.begin(), kProtocol.end(), data.begin() + 1)) {
        return fail(ErrNotBittorrentHeader);
    }
    // Built once on first match and returned to every matching stream, since the result has no
    // state.
    static const std::shared_ptr<SniffedResult> instance = std::make_shared<SniffHeader>();
    return instance;
}

}  // namespace tarvex::sniffer::bittorrent
