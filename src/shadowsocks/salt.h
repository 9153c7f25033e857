// Salt generators: plain random salts, and server salts marked with a tag from the key's secret
// so that the node recognises its own streams sent back to it.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace tarvex::shadowsocks {

// Fills a salt buffer with a fresh salt.
class SaltGenerator {
public:
    virtual ~SaltGenerator() = default;
    virtual Result<void> GetSalt(std::span<uint8_t> salt) const = 0;
};

// A salt generator that can also recognise the salts it made.
class ServerSaltGenerator : public SaltGenerator {
public:
    virtual bool IsServerSalt(std::span<const uint8_t> salt) const = 0;
};

// The shared generator of plain random salts; it recognises none.
const std::shared_ptr<const ServerSaltGenerator>& RandomSaltGenerator();

// A generator whose salts end in the first 4 bytes of HMAC-SHA1 over the rest, keyed from `secret`.
std::shared_ptr<const ServerSaltGenerator> NewServerSaltGenerator(std::string_view secret);

// Fills `buf` from the secure random source.
Result<void> randomBytes(std::span<uint8_t> buf);

}  // namespace tarvex::shadowsocks
