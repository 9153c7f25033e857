// Recognises the BitTorrent peer handshake.
#pragma once

#include <string>

#include "sniffer/sniffer.h"

namespace tarvex::sniffer::bittorrent {

// Not a BitTorrent handshake; compared by identity.
inline const Error ErrNotBittorrentHeader{"not bittorrent header"};

// A BitTorrent stream: no domain. It has no fields, so one instance serves every stream.
class SniffHeader final : public SniffedResult {
public:
    std::string Domain() const override { return {}; }
    std::string Protocol() const override { return "bittorrent"; }
};

// A BitTorrent result when the first 20 bytes are the handshake's protocol string.
SniffAnswer Sniff(std::span<const uint8_t> data);

}  // namespace tarvex::sniffer::bittorrent
