// Access keys of one port and the search that finds a stream's key from its first bytes.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "net/prefixed_reader.h"
#include "net/stream.h"
#include "shadowsocks/cipher.h"
#include "shadowsocks/salt.h"
#include "shadowsocks/speed_limit.h"

namespace tarvex::shadowsocks {

namespace asio = boost::asio;
using IPAddress = asio::ip::address;

// One access key: a panel user's ID, cipher and salt generator, and what the manager attaches.
struct CipherEntry {
    CipherEntry(std::string id, AeadCipher cipher, std::shared_ptr<const ServerSaltGenerator> salts)
        : ID(std::move(id)), Cipher(std::move(cipher)), SaltGenerator(std::move(salts)) {}

    std::string ID;
    AeadCipher Cipher;
    std::shared_ptr<const ServerSaltGenerator> SaltGenerator;
    // Admits or refuses a client IP for this key; every entry the TCP service uses has one.
    std::function<bool(const IPAddress&)> ClientIPChecker;
    // Both set for a user with a speed limit, or neither.
    std::shared_ptr<SpeedBucket> UploadSpeedBucket;
    std::shared_ptr<SpeedBucket> DownloadSpeedBucket;
    // The client IP that last found this key; guarded by the owning list's lock.
    std::optional<IPAddress> lastClientIP;
};

// Fills ID, cipher and salt generator: keys with salts of 20 bytes or more mark their server salts.
std::shared_ptr<CipherEntry> MakeCipherEntry(std::string id, AeadCipher cipher, std::string_view secret);

// IPv4 addresses equal their IPv4-mapped IPv6 forms.
bool matchesIP(const IPAddress& a, const IPAddress& b) noexcept;

// The port's key list, most recently used first.
class CipherList {
public:
    struct Element;
    // Stays valid while the element moves or after it is removed (then it is just no longer listed).
    using Handle = std::shared_ptr<Element>;

    struct Snapshot {
        size_t tcpTrialSize = 0;
        std::vector<Handle> candidates;
    };

    Result<void> AddCipherEntry(std::shared_ptr<CipherEntry> entry);
    // Moves the element to the front (if still listed) and records the client IP.
    void MarkUsedByClientIP(const Handle& element, const std::optional<IPAddress>& clientIP);
    // Removes the entry nearest the front with this ID; "id could found" when there is none.
    Result<void> RemoveCipherEntry(std::string_view id);
    // Keys last used from this IP first, then the others, each group most recently used first.
    Snapshot SnapshotForClientIP(const std::optional<IPAddress>& clientIP) const;
    // Replaces the whole list; fails when the ciphers' header bounds do not fit together.
    Result<void> Update(std::vector<std::shared_ptr<CipherEntry>> entries);

    size_t size() const;

private:
    mutable std::shared_mutex mu_;
    std::list<Handle> list_;
    size_t tcpTrialSize_ = 0;
};

struct CipherList::Element {
    std::shared_ptr<CipherEntry> entry;
    std::list<Handle>::iterator position;  // valid while linked; guarded by the list's lock
    bool linked = false;
};

std::shared_ptr<CipherList> NewCipherList();

// The lower and upper header bounds of a cipher: bytes up to the end of the first length block,
// and the shortest possible stream start.
Result<std::pair<size_t, size_t>> tcpHeaderBounds(const AeadCipher& cipher);

struct FoundEntry {
    std::shared_ptr<CipherEntry> entry;
    CipherList::Handle element;
};

// Tries the candidates in order on the stream's first bytes; the first key that opens the first
// length block wins.
std::optional<FoundEntry> findEntry(std::span<const uint8_t> firstBytes, std::span<const CipherList::Handle> candidates);

struct AccessKey {
    std::shared_ptr<CipherEntry> entry;  // null when no key was found
    // On success: the bytes read followed by the rest of the client stream.
    std::unique_ptr<net::PrefixedReader> reader;
    std::vector<uint8_t> salt;  // the client's salt, for the matching key's cipher
    std::chrono::nanoseconds timeToCipher{0};
    std::optional<Error> error;
};

// Reads the trial bytes from the client and finds its key; marks the key used by the client IP.
asio::awaitable<AccessKey> findAccessKey(net::AsyncReader& client, std::optional<IPAddress> clientIP,
                                         CipherList& list);

}  // namespace tarvex::shadowsocks
