/*
 * Keeps the access keys of one listener in a list ordered by recent use and guarded by a
 * reader–writer mutex. Each element knows its own position, so a successful lookup can move it to
 * the front. findAccessKey takes a snapshot with the keys last used from the client's address
 * first. It reads the header bytes every cipher needs, tries the candidates in order with
 * TrialOpener and marks the winner used. It returns the salt and a reader that replays the
 * buffered bytes. Add, Remove and Update keep tcpTrialSize_ as the longest header any listed
 * cipher needs.
 */
#include "shadowsocks/cipher_list.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "log/logger.h"

namespace tarvex::shadowsocks {
namespace {

const log::Logger& ssLog() {
    static const log::Logger l("shadowsocks");
    return l;
}

// Salts of this size or more leave room for a 16-byte random prefix before the 4-byte mark.
constexpr size_t kMarkableSaltSize = 20;

}  // namespace

std::shared_ptr<CipherEntry> MakeCipherEntry(std::string id, AeadCipher cipher, std::string_view secret) {
    // With a 16-byte salt, e.g. AES-128-GCM, salts are plain random. A 32-byte salt has room for
    // the random prefix and the mark, so salts come from the secret.
    auto salts = cipher.SaltSize() >= kMarkableSaltSize ? NewServerSaltGenerator(secret) : RandomSaltGenerator();
    return std::make_shared<CipherEntry>(std::move(id), std::move(cipher), std::move(salts));
}

bool matchesIP(const IPAddress& a, const IPAddress& b) noexcept {
    auto v4of = [](const IPAddress& ip) -> std::optional<asio::ip::address_v4> {
        if (ip.is_v4()) return ip.to_v4();
        if (ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        return std::nullopt;
    };
    auto a4 = v4of(a);
    auto b4 = v4of(b);
    if (a4 || b4) return a4 && b4 && *a4 == *b4;
    return a == b;
}

// Building an Aead with a zero salt checks that the cipher can be keyed at all. lower is the salt
// plus the sealed 2-byte length. A 16-byte salt gives 34 and 50; a 32-byte salt gives 50 and 66.
Result<std::pair<size_t, size_t>> tcpHeaderBounds(const AeadCipher& cipher) {
    std::array<uint8_t, kMaxSaltSize> zeroSalt{};
    auto aead = cipher.AeadForSalt(std::span(zeroSalt).first(cipher.SaltSize()));
    if (!aead) return fail(aead.error());
    if (Aead::NonceSize() > kNonceSize) return fail(errorf("Cipher has oversize nonce: {}", cipher.name()));
    const size_t lower = cipher.SaltSize() + 2 + Aead::Overhead();
    return std::pair{lower, lower + Aead::Overhead()};
}

std::shared_ptr<CipherList> NewCipherList() { return std::make_shared<CipherList>(); }

Result<void> CipherList::AddCipherEntry(std::shared_ptr<CipherEntry> entry) {
    auto bounds = tcpHeaderBounds(entry->Cipher);
    if (!bounds) return fail(bounds.error());
    auto element = std::make_shared<Element>();
    element->entry = std::move(entry);
    std::unique_lock lock(mu_);
    // New entries go to the back, which is the least recently used end; the stored iterator lets
    // MarkUsedByClientIP splice the element later.
    element->position = list_.insert(list_.end(), element);
    element->linked = true;
    tcpTrialSize_ = std::max(tcpTrialSize_, bounds->first);
    return {};
}

void CipherList::MarkUsedByClientIP(const Handle& element, const std::optional<IPAddress>& clientIP) {
    std::unique_lock lock(mu_);
    // An element removed or replaced since the snapshot is unlinked, and splicing its stale
    // iterator would be invalid, so only its IP is recorded.
    if (element->linked) list_.splice(list_.begin(), list_, element->position);
    element->entry->lastClientIP = clientIP;
}

Result<void> CipherList::RemoveCipherEntry(std::string_view id) {
    std::unique_lock lock(mu_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if ((*it)->entry->ID == id) {
            (*it)->linked = false;
            list_.erase(it);
            return {};
        }
    }
    return fail(Error("id could found"));
}

// Returns the entries last used from clientIP first, then all others, each group in recency order.
// Without a clientIP it returns plain list order. Handles keep elements alive even if they are
// removed later.
CipherList::Snapshot CipherList::SnapshotForClientIP(const std::optional<IPAddress>& clientIP) const {
    Snapshot snap;
    std::shared_lock lock(mu_);
    snap.tcpTrialSize = tcpTrialSize_;
    snap.candidates.reserve(list_.size());
    auto usedByClient = [&](const Handle& e) {
        return clientIP && e->entry->lastClientIP && matchesIP(*e->entry->lastClientIP, *clientIP);
    };
    if (clientIP) {
        for (const Handle& e : list_) {
            if (usedByClient(e)) snap.candidates.push_back(e);
        }
    }
    for (const Handle& e : list_) {
        if (!usedByClient(e)) snap.candidates.push_back(e);
    }
    return snap;
}

Result<void> CipherList::Update(std::vector<std::shared_ptr<CipherEntry>> entries) {
    size_t maxLower = 0;
    size_t minUpper = std::numeric_limits<size_t>::max();
    for (const auto& entry : entries) {
        auto bounds = tcpHeaderBounds(entry->Cipher);
        if (!bounds) return fail(bounds.error());
        maxLower = std::max(maxLower, bounds->first);
        minUpper = std::min(minUpper, bounds->second);
    }
    // The bounds must overlap so that one read of maxLower bytes suits every cipher. For example,
    // an upper of 50 with a lower of 50 passes, but a lower of 66 with an upper of 50 fails. An
    // empty list sets the trial size to 0.
    if (!entries.empty() && minUpper < maxLower) {
        return fail(errorf("List contains incompatible ciphers: {} > {}", maxLower, minUpper));
    }
    std::list<Handle> fresh;
    for (auto& entry : entries) {
        auto element = std::make_shared<Element>();
        element->entry = std::move(entry);
        element->position = fresh.insert(fresh.end(), element);
        element->linked = true;
    }
    // fresh is built outside the lock. It is declared before lock, so the swapped-out old list is
    // destroyed only after the lock is released.
    std::unique_lock lock(mu_);
    // Unlinks the old elements so that handles from older snapshots do not splice into the new
    // list.
    for (Handle& old : list_) old->linked = false;
    list_.swap(fresh);
    tcpTrialSize_ = maxLower;
    return {};
}

size_t CipherList::size() const {
    std::shared_lock lock(mu_);
    return list_.size();
}

// Both branches return the first candidate, in snapshot order, whose cipher opens the sealed
// length.
std::optional<FoundEntry> findEntry(std::span<const uint8_t> firstBytes, std::span<const CipherList::Handle> candidates) {
    TrialOpener opener(firstBytes);
    const log::Logger& logger = ssLog();
    if (!logger.enabled(log::Level::Debug)) {
        // The batched search tries many keys per pass; the per-key loop below is only for the
        // debug lines.
        std::vector<const AeadCipher*> ciphers;
        ciphers.reserve(candidates.size());
        for (const auto& handle : candidates) ciphers.push_back(&handle->entry->Cipher);
        const size_t i = opener.firstOpening(ciphers);
        if (i >= candidates.size()) return std::nullopt;
        return FoundEntry{candidates[i]->entry, candidates[i]};
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::shared_ptr<CipherEntry>& entry = candidates[i]->entry;
        Result<void> opened = opener.opensLength(entry->Cipher);
        if (opened) {
            logger.debug("TCP({}): Found cipher at index {}", entry->ID, i);
            return FoundEntry{entry, candidates[i]};
        }
        if (opened.error().is(ErrAuthFailed)) {
            logger.debug("TCP({}): Failed to decrypt length: {}", entry->ID, opened.error().what());
        } else {
            logger.debug("TCP({}): Failed to create decrypter: {}", entry->ID, opened.error().what());
        }
    }
    return std::nullopt;
}

asio::awaitable<AccessKey> findAccessKey(net::AsyncReader& client, std::optional<IPAddress> clientIP,
                                         CipherList& list) {
    AccessKey result;
    CipherList::Snapshot snap = list.SnapshotForClientIP(clientIP);
    std::vector<uint8_t> first(snap.tcpTrialSize);
    size_t got = 0;
    // A read may return fewer bytes than asked, so reading continues until all tcpTrialSize bytes
    // are in.
    while (got < first.size()) {
        Result<size_t> n = co_await client.read(std::span(first).subspan(got));
        if (!n) {
            // EOF before any byte is passed on as is; EOF after some bytes becomes an unexpected
            // EOF.
            Error cause = n.error().is(net::ErrEOF) && got > 0 ? net::ErrUnexpectedEOF : n.error();
            result.error = Error(fmt::format("Reading header failed after {} bytes: {}", got, cause.what()), cause);
            co_return result;
        }
        got += *n;
    }
    // Only the cipher search is timed, not the header read.
    const auto started = std::chrono::steady_clock::now();
    std::optional<FoundEntry> found = findEntry(first, snap.candidates);
    result.timeToCipher = std::chrono::steady_clock::now() - started;
    if (!found) {
        result.error = Error("Could not find valid TCP cipher");
        co_return result;
    }
    list.MarkUsedByClientIP(found->element, clientIP);
    const size_t saltSize = found->entry->Cipher.SaltSize();
    // The chosen cipher's salt is the first SaltSize bytes of the buffered header.
    result.salt.assign(first.begin(), first.begin() + static_cast<ptrdiff_t>(saltSize));
    result.entry = std::move(found->entry);
    // The buffered header is replayed before further client reads, so the stream reader sees the
    // connection from its first byte.
    result.reader = std::make_unique<net::PrefixedReader>(std::move(first), client);
    co_return result;
}

}  // namespace tarvex::shadowsocks
