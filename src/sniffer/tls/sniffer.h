// Recognises a TLS ClientHello and takes the server name it asks for.
#pragma once

#include <string>

#include "sniffer/sniffer.h"

namespace tarvex::sniffer::tls {

// Not a TLS handshake record, or a ClientHello without a server name; compared by identity.
inline const Error ErrNotTLSHeader{"not TLS header"};
// A handshake record whose ClientHello is malformed; compared by identity.
inline const Error ErrNotClientHello{"not client hello"};

// A TLS stream for the server name `domain`, kept exactly as sent.
class SniffHeader final : public SniffedResult {
public:
    std::string Domain() const override { return domain; }
    std::string Protocol() const override { return "tls"; }

    std::string domain;
};

// Walks a ClientHello handshake message (the record's body) to its server name and sets
// `h.domain`. ErrUndecided, ErrNotClientHello or ErrNotTLSHeader when it cannot.
Result<void> ReadClientHello(std::span<const uint8_t> body, SniffHeader& h);

// A TLS result once the whole first record has arrived and carries a server name.
SniffAnswer Sniff(std::span<const uint8_t> data);

}  // namespace tarvex::sniffer::tls
