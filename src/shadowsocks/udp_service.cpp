/*
 * Runs the UDP side of one port. A single read loop receives each client datagram, tries candidate
 * keys until one opens it, reads the SOCKS5 target address at the front of the plaintext and
 * forwards the rest through that client's NAT entry. Each entry has its own outbound socket on its
 * own strand, read by a task that seals every answer with the entry's cipher and sends it back
 * through the shared listening socket. An atomic deadline per entry, enforced by a watchdog that
 * cancels the pending read, ends entries after the NAT timeout, or early after one DNS exchange.
 * Stop closes the listening socket on the loop's strand; the loop then expires every entry, and
 * GracefulStop polls a count that Serve and each entry task raise and lower.
 */
#include "shadowsocks/udp_service.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.h"
#include "net/duplex.h"
#include "net/socks.h"
#include "shadowsocks/salt.h"
#include "shadowsocks/salt_filter.h"

namespace tarvex::shadowsocks {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using net::ConnectionError;
using Strand = asio::strand<asio::any_io_executor>;

// Built on first use; the function-local static makes that initialisation thread-safe.
const log::Logger& ssLog() {
    static const log::Logger l("shadowsocks");
    return l;
}

// Lets callers skip building debug-only text, such as endpoint strings, when debug logging is off.
bool debugOn() { return ssLog().enabled(log::Level::Debug); }

std::string causeText(const std::optional<Error>& e) { return e ? e->what() : std::string("<nil>"); }

// Size of every packet, plaintext and answer buffer; it holds any datagram whose length fits the
// 16-bit UDP length field.
constexpr size_t kBufferSize = 65536;
// Replaces the NAT timeout in onWrite when the target port is kDNSPort.
constexpr auto kDNSTimeout = 17s;
constexpr uint16_t kDNSPort = 53;
// The SOCKS5 form of an IPv6 address: room reserved in front of every answer.
const size_t kMaxAddrLen = net::encodeSocksAddress("2001:db8::1", 12345).value().size();

// Returned through fail(); unpack only logs them per key and reports ErrNoCipher when every key
// fails.
const Error ErrShortPacket{"short packet"};
const Error ErrRepeatedSalt{"repeated salt detected"};
const Error ErrShortBuffer{"short buffer"};
const Error ErrNoCipher{"could not find valid cipher"};

// A full send buffer is waited out briefly (never blocking the thread), then the datagram is dropped.
constexpr int kSendRetries = 50;
// Worked out: up to 51 send attempts with 50 pauses between them, so at most about 10 ms of
// waiting per datagram.
constexpr auto kSendPause = 200us;

// Deadlines are kept as nanosecond counts of net::Clock so that they fit in std::atomic<int64_t>,
// with 0 kept for "no deadline"; fromNs turns a count back into a timer expiry.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(net::Clock::now().time_since_epoch()).count(); }
net::TimePoint fromNs(int64_t ns) { return net::TimePoint(std::chrono::nanoseconds(ns)); }

// This text is also the NAT map key, so each client address and port gets its own entry.
std::string endpointText(const udp::endpoint& ep) { return net::joinHostPort(ep.address().to_string(), ep.port()); }

Error fromCode(const boost::system::error_code& ec) { return Error(ec.message()); }

// A datagram socket that other threads send on while its owner reads it. Sends are plain
// non-blocking system calls under a shared lock, so closing (exclusive) can never let a send
// reach a reused descriptor.
class SharedSocket {
public:
    // Caches the descriptor so that sends never touch sock_ from another thread; if the local
    // endpoint can't be read, v6_ stays false and localText is empty.
    explicit SharedSocket(udp::socket s) : sock_(std::move(s)), fd_(sock_.native_handle()) {
        boost::system::error_code ec;
        auto local = sock_.local_endpoint(ec);
        v6_ = !ec && local.address().is_v6();
        if (!ec) local_ = endpointText(local);
    }

    // Used only for debug logging of the proxy exit.
    const std::string& localText() const { return local_; }

    // Only on the owner's executor.
    udp::socket& socket() { return sock_; }

    // An IPv6 socket can't take an IPv4 sockaddr, so IPv4 targets are rewritten as v4-mapped IPv6
    // addresses for the dual-stack outbound socket. `n` is set only on success; errno comes back
    // as is, so sendDatagram can see a full buffer.
    boost::system::error_code trySend(std::span<const uint8_t> data, const udp::endpoint& to, size_t& n) {
        udp::endpoint target = to;
        if (v6_ && to.address().is_v4()) {
            target = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
        }
        // Many threads may send at once under the shared lock, while close takes it exclusively;
        // the mapping above is done first to keep the lock short.
        std::shared_lock lock(mu_);
        if (closed_) return asio::error::bad_descriptor;
        // MSG_DONTWAIT keeps the call non-blocking whatever the socket's mode, and MSG_NOSIGNAL
        // suppresses SIGPIPE.
        const ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, target.data(), target.size());
        if (r < 0) return {errno, boost::system::system_category()};
        n = static_cast<size_t>(r);
        return {};
    }

    // After this, trySend returns bad_descriptor instead of using fd_. Closing the asio socket
    // also ends any pending receive on it with operation_aborted, which is how Stop wakes the read
    // loop.
    boost::system::error_code close() {
        std::unique_lock lock(mu_);
        closed_ = true;
        boost::system::error_code ec;
        sock_.close(ec);
        return ec;
    }

private:
    std::shared_mutex mu_;
    udp::socket sock_;
    // Copied once in the constructor and read only under the shared lock.
    int fd_;
    bool v6_ = false;
    bool closed_ = false;
    std::string local_;
};

// The pause waits on the caller's own timer, so a full buffer suspends only this coroutine and
// leaves the thread free. Any error other than a full buffer, or success, returns at once; after
// the last retry the full-buffer error itself is returned. Timer errors are ignored.
asio::awaitable<std::pair<boost::system::error_code, size_t>> sendDatagram(SharedSocket& s, std::span<const uint8_t> data,
                                                                          const udp::endpoint& to, asio::steady_timer& pause) {
    for (int attempt = 0;; ++attempt) {
        size_t n = 0;
        boost::system::error_code ec = s.trySend(data, to, n);
        const bool full = ec == asio::error::would_block || ec == asio::error::no_buffer_space;
        if (!full || attempt >= kSendRetries) co_return std::pair{ec, n};
        pause.expires_after(kSendPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// One NAT entry: the client's outbound socket, run by its own task on its own strand.
struct NatConn : std::enable_shared_from_this<NatConn> {
    // Both timers are bound to the entry's strand, so nudge's cancel and the reader's waits never
    // run at the same time.
    NatConn(udp::socket s, Strand st, std::string location, std::chrono::nanoseconds timeout, udp::endpoint clientEp,
            AeadCipher c, std::string id)
        : sock(std::move(s)),
          strand(st),
          watchdog(st),
          pause(st),
          clientLocation(std::move(location)),
          defaultTimeout(timeout),
          client(clientEp),
          cipher(c),
          keyID(std::move(id)) {}

    SharedSocket sock;
    Strand strand;
    asio::steady_timer watchdog;  // strand only: cancels the pending read at the deadline
    asio::steady_timer pause;     // strand only
    std::string clientLocation;
    std::chrono::nanoseconds defaultTimeout;
    udp::endpoint client;
    AeadCipher cipher;
    std::string keyID;
    // Only grows: the latest deadline a client write has asked for.
    int64_t readDeadline = 0;                // the read loop's alone
    // Unlike readDeadline, this can be pulled earlier, by onRead for a DNS fast close or by
    // NatMap::Close.
    std::atomic<int64_t> socketDeadline{0};  // what reads obey; 0 for none
    // Becomes true once an early close can no longer happen: on any write other than a first write
    // to port 53, or on the first answer.
    std::atomic<bool> fastCloseSpent{false};
    // Set by the completion handler of the entry's reader; it ends the watch loop.
    bool ended = false;  // strand only

    // Wakes the watchdog so that it looks at the deadline again.
    void nudge() {
        // Timer calls must run on the strand, so the cancel is posted there; the captured
        // shared_ptr keeps the entry alive until the posted work runs.
        asio::post(strand, [self = shared_from_this()] { self->watchdog.cancel(); });
    }
    // Unlike onWrite, this can lower the deadline; NatMap::Close uses it to expire entries at
    // once.
    void setDeadline(int64_t t) {
        socketDeadline.store(t);
        nudge();
    }

    // Read loop: before sending to `target`, at `now`.
    void onWrite(const udp::endpoint& target, int64_t now) {
        const bool dns = target.port() == kDNSPort;
        const bool first = readDeadline == 0;
        if (!(first && dns)) fastCloseSpent.store(true);
        const auto timeout = dns ? std::chrono::nanoseconds(kDNSTimeout) : defaultTimeout;
        const int64_t want = now + timeout.count();
        if (want > readDeadline) {
            readDeadline = want;
            socketDeadline.store(want);
            // The watchdog sleeps without a deadline until the first one is set.
            if (first) nudge();
        }
    }

    // Entry task: after an answer arrived from `source`.
    void onRead(const udp::endpoint& source) {
        // Only the first answer counts, and only if the fast close is still open. No nudge is
        // needed, because timedCopy checks expired() before its next receive and returns.
        if (!fastCloseSpent.exchange(true) && source.port() == kDNSPort) socketDeadline.store(nowNs());
    }

    bool expired(int64_t now) const {
        const int64_t d = socketDeadline.load();
        // Zero means no deadline, so a fresh entry never counts as expired before its first write.
        return d != 0 && now >= d;
    }
    bool expired() const { return expired(nowNs()); }
};

// After the deadline passes, cancels the pending receive and then sleeps without end until a nudge
// or the end of the entry. Otherwise it sleeps until the deadline. Either way, any wake, whether
// expiry or cancel, makes it look at the deadline again.
asio::awaitable<void> watch(std::shared_ptr<NatConn> c) {
    while (!c->ended) {
        const int64_t d = c->socketDeadline.load();
        if (d != 0 && nowNs() >= d) {
            boost::system::error_code ec;
            c->sock.socket().cancel(ec);
            c->watchdog.expires_at(net::TimePoint::max());
        } else {
            c->watchdog.expires_at(d == 0 ? net::TimePoint::max() : fromNs(d));
        }
        co_await c->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// The NAT table of one Serve run, keyed by the client address text.
class NatMap {
public:
    // Returns a copy of the shared_ptr, so the caller keeps the entry alive even if its task
    // deletes it right after. The lock is needed because entry tasks on other strands call del.
    std::shared_ptr<NatConn> Get(const std::string& key) {
        std::shared_lock lock(mu_);
        auto it = keyConn_.find(key);
        return it == keyConn_.end() ? nullptr : it->second;
    }
    // Overwrites any entry already under the key; handle does this when it replaces an expired
    // entry, and the old entry's later del then finds a different entry and leaves it.
    void set(const std::string& key, std::shared_ptr<NatConn> c) {
        std::unique_lock lock(mu_);
        keyConn_[key] = std::move(c);
    }
    // Removes the entry only while it is still `c`; true when it did.
    bool del(const std::string& key, const std::shared_ptr<NatConn>& c) {
        std::unique_lock lock(mu_);
        auto it = keyConn_.find(key);
        if (it == keyConn_.end() || it->second != c) return false;
        keyConn_.erase(it);
        return true;
    }
    // Expires every entry now; each watchdog then cancels its reader, and each entry removes
    // itself in its completion handler.
    void Close() {
        std::unique_lock lock(mu_);
        const int64_t now = nowNs();
        for (auto& [key, c] : keyConn_) c->setDeadline(now);
    }

private:
    std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<NatConn>> keyConn_;
};

// `plain` points into the caller's plaintext buffer and is valid only until the next unpack.
struct Unpacked {
    std::span<uint8_t> plain;
    std::shared_ptr<CipherEntry> entry;
};

// Tries the snapshot's candidates in order; the first key that opens the packet wins and is marked
// used for this client IP. Each failed try copies and authenticates the whole packet again, so the
// cost grows with the number of candidates. Per-key errors are only logged, and ErrNoCipher is
// returned when none fits.
Result<Unpacked> unpack(const std::optional<IPAddress>& clientIP, std::span<uint8_t> plainBuf,
                        std::span<const uint8_t> packet, CipherList& ciphers) {
    CipherList::Snapshot snap = ciphers.SnapshotForClientIP(clientIP);
    const bool debug = debugOn();
    for (size_t i = 0; i < snap.candidates.size(); ++i) {
        const CipherList::Handle& candidate = snap.candidates[i];
        const std::shared_ptr<CipherEntry>& entry = candidate->entry;
        Result<std::span<uint8_t>> plain = openUDPPacket(entry->Cipher, packet, plainBuf);
        if (!plain) {
            if (debug) ssLog().debug("UDP({}): Failed to unpack: {}", entry->ID, plain.error().what());
            continue;
        }
        if (debug) ssLog().debug("UDP({}): Found cipher at index {}", entry->ID, i);
        ciphers.MarkUsedByClientIP(candidate, clientIP);
        return Unpacked{*plain, entry};
    }
    return fail(ErrNoCipher);
}

// Bytes the SOCKS5 address at the front of the plaintext takes; 0 when there is none.
size_t addressLength(std::span<const uint8_t> plain) {
    if (plain.empty()) return 0;
    size_t len = 0;
    switch (plain[0]) {
        case 1: len = 7; break;
        case 3:
            if (plain.size() < 2) return 0;
            len = size_t{plain[1]} + 4;
            break;
        case 4: len = 19; break;
        default: return 0;
    }
    return plain.size() < len ? 0 : len;
}

// Writes the source's address form right before `end`; returns its length.
size_t putAddressBefore(uint8_t* end, const udp::endpoint& source) {
    asio::ip::address ip = source.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    const uint16_t port = source.port();
    if (ip.is_v4()) {
        uint8_t* p = end - 7;
        p[0] = 1;
        auto b = ip.to_v4().to_bytes();
        std::memcpy(p + 1, b.data(), 4);
        p[5] = static_cast<uint8_t>(port >> 8);
        p[6] = static_cast<uint8_t>(port);
        return 7;
    }
    uint8_t* p = end - 19;
    p[0] = 4;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(p + 1, b.data(), 16);
    p[17] = static_cast<uint8_t>(port >> 8);
    p[18] = static_cast<uint8_t>(port);
    return 19;
}

// Seals buf[S, S + plaintextLen) in place behind a fresh salt at buf[0, S).
Result<size_t> sealInPlace(const AeadCipher& cipher, std::span<uint8_t> buf, size_t plaintextLen) {
    // The tag is appended right after the plaintext, so `buf` needs S + plaintextLen + kTagSize
    // bytes. The salt is added to the filter, so a sealed answer sent back to this service fails
    // openUDPPacket as a repeated salt.
    const size_t S = cipher.SaltSize();
    if (buf.size() < S) return fail(ErrShortBuffer);
    auto salt = buf.first(S);
    if (auto r = randomBytes(salt); !r) return fail(r.error());
    Result<Aead> aead = cipher.AeadForSalt(salt);
    if (!aead) return fail(aead.error());
    saltFilterAdd(salt);
    if (buf.size() < S + plaintextLen + kTagSize) return fail(ErrShortBuffer);
    aead->seal(Nonce{}, buf.subspan(S, plaintextLen + kTagSize), plaintextLen);
    return S + plaintextLen + kTagSize;
}

class UdpServiceImpl final : public UDPService, public std::enable_shared_from_this<UdpServiceImpl> {
public:
    // A null check falls back to allowAll, so checkAllowedIP_ is always callable.
    UdpServiceImpl(std::chrono::nanoseconds natTimeout, std::shared_ptr<CipherList> ciphers,
                   std::shared_ptr<metrics::ShadowsocksMetrics> m, CheckAllowedIP check)
        : natTimeout_(natTimeout), ciphers_(std::move(ciphers)), m_(std::move(m)),
          checkAllowedIP_(check ? std::move(check) : CheckAllowedIP(allowAll)) {}

    asio::awaitable<Result<void>> Serve(udp::socket socket) override;
    Result<void> Stop() override;
    asio::awaitable<Result<void>> GracefulStop() override;

private:
    // One per received datagram. handle fills it step by step, and readLoop reports it to metrics
    // even when handling failed, so location and keyID stay empty for datagrams that failed before
    // those steps. `packet` points into readLoop's buffer.
    struct Datagram {
        std::span<const uint8_t> packet;
        udp::endpoint client;
        std::string clientText;
        std::string location;
        std::string keyID;
        int64_t written = 0;
        std::chrono::nanoseconds timeToCipher{0};
    };

    asio::awaitable<void> readLoop(std::shared_ptr<SharedSocket> conn);
    asio::awaitable<std::optional<ConnectionError>> handle(Datagram& d, std::span<uint8_t> plainBuf, NatMap& nat,
                                                           const std::shared_ptr<NatMap>& natPtr,
                                                           const std::shared_ptr<SharedSocket>& conn,
                                                           asio::steady_timer& pause);
    std::shared_ptr<NatConn> add(const std::shared_ptr<NatMap>& nat, const std::string& key, const udp::endpoint& client,
                                 const std::shared_ptr<SharedSocket>& conn, const AeadCipher& cipher, udp::socket out,
                                 Strand strand, std::string location, std::string keyID);
    asio::awaitable<void> timedCopy(std::shared_ptr<NatConn> c, std::shared_ptr<SharedSocket> conn);

    std::shared_mutex mu_;  // guards clientConn_, strand_ and stopped_
    std::shared_ptr<SharedSocket> clientConn_;
    // Empty until Serve starts; Stop uses it only when clientConn_ is set, which Serve sets
    // together with it.
    std::optional<Strand> strand_;
    bool stopped_ = false;
    std::chrono::nanoseconds natTimeout_;
    std::shared_ptr<CipherList> ciphers_;
    std::shared_ptr<metrics::ShadowsocksMetrics> m_;
    CheckAllowedIP checkAllowedIP_;
    // Counts Serve's loop plus every live NAT entry task; GracefulStop waits for zero.
    std::atomic<int64_t> running_{0};
};

// May serve once. After Stop, it closes the given socket and returns without serving. running_ is
// raised under the same lock that Stop takes, so a GracefulStop that begins after this point waits
// for the loop.
asio::awaitable<Result<void>> UdpServiceImpl::Serve(udp::socket socket) {
    std::shared_ptr<SharedSocket> conn;
    Strand strand = asio::make_strand(socket.get_executor());
    {
        std::unique_lock lock(mu_);
        if (clientConn_) {
            boost::system::error_code ec;
            socket.close(ec);
            co_return fail(Error("Serve can only be called once"));
        }
        if (stopped_) {
            boost::system::error_code ec;
            socket.close(ec);
            if (ec) co_return fail(fromCode(ec));
            co_return Result<void>{};
        }
        conn = std::make_shared<SharedSocket>(std::move(socket));
        clientConn_ = conn;
        strand_ = strand;
        running_.fetch_add(1);
    }
    // The loop runs on a strand so that Stop can close the socket between its reads.
    auto looping = asio::co_spawn(strand, readLoop(conn), asio::use_awaitable);
    // Serve returns only when readLoop has left its loop and expired every NAT entry.
    co_await std::move(looping);
    running_.fetch_sub(1);
    co_return Result<void>{};
}

// stopped_ is set before the close is posted, so when the loop's receive fails, it sees the flag
// and breaks instead of logging a read error. Stop before Serve only sets the flag.
Result<void> UdpServiceImpl::Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (!clientConn_) return {};
    asio::post(*strand_, [conn = clientConn_] { conn->close(); });
    return {};
}

// Polls every 10 ms. The count reaches zero once Serve's loop has ended and every entry's
// completion handler has run; the loop's final NatMap::Close is what makes the entries end. Stop's
// result is returned.
asio::awaitable<Result<void>> UdpServiceImpl::GracefulStop() {
    Result<void> stopped = Stop();
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (running_.load() > 0) {
        wait.expires_after(10ms);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return stopped;
}

// One packet buffer and one plaintext buffer are reused for every datagram; this holds only
// because each handle is awaited before the next receive. The NAT map is shared, so entry
// completion handlers can still remove themselves after the loop has ended.
asio::awaitable<void> UdpServiceImpl::readLoop(std::shared_ptr<SharedSocket> conn) {
    auto nat = std::make_shared<NatMap>();
    auto packetBuf = std::make_unique<uint8_t[]>(kBufferSize);
    auto plainBuf = std::make_unique<uint8_t[]>(kBufferSize);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const log::Logger& logger = ssLog();
    for (;;) {
        try {
            Datagram d;
            udp::endpoint client;
            auto [ec, n] = co_await conn->socket().async_receive_from(asio::buffer(packetBuf.get(), kBufferSize), client,
                                                                      asio::as_tuple(asio::use_awaitable));
            std::optional<ConnectionError> err;
            // A read error with stopped_ unset is counted as ERR_READ and the loop goes on without
            // a pause.
            if (ec) {
                {
                    std::shared_lock lock(mu_);
                    if (stopped_) break;
                }
                err = net::NewConnectionError("ERR_READ", "Failed to read from client", fromCode(ec));
            } else {
                d.packet = {packetBuf.get(), n};
                d.client = client;
                d.clientText = endpointText(client);
                if (debugOn()) logger.debug("UDP({}): Outbound packet has {} bytes", d.clientText, n);
                auto handling = handle(d, {plainBuf.get(), kBufferSize}, *nat, nat, conn, pause);
                err = co_await std::move(handling);
            }
            // Every datagram, including failed ones, is recorded once with its byte count and the
            // time spent finding a key.
            std::string_view status = "OK";
            if (err) {
                logger.debug("UDP Error: {}: {}", err->Message, causeText(err->Cause));
                status = err->Status;
            }
            m_->AddUDPPacketFromClient(d.location, d.keyID, status, static_cast<int64_t>(n), d.written, d.timeToCipher);
            if (!ec && debugOn()) logger.debug("UDP({}): done", d.clientText);
        } catch (const std::exception& e) {
            logger.error("Panic in UDP loop: {}", e.what());
        } catch (...) {
            logger.error("Panic in UDP loop: unknown fault");
        }
    }
    // Expires every entry so that their tasks end and running_ can reach zero.
    nat->Close();
}

// Steps: find the key, parse the target, resolve a name, check the IP, find or create the NAT
// entry, send. Any failing step returns a ConnectionError whose status readLoop records.
// timeToCipher is set even when no key fits.
asio::awaitable<std::optional<ConnectionError>> UdpServiceImpl::handle(Datagram& d, std::span<uint8_t> plainBuf,
                                                                       NatMap& nat, const std::shared_ptr<NatMap>& natPtr,
                                                                       const std::shared_ptr<SharedSocket>& conn,
                                                                       asio::steady_timer& pause) {
    const log::Logger& logger = ssLog();
    const bool debug = debugOn();
    const auto start = net::Clock::now();
    Result<Unpacked> unpacked = unpack(d.client.address(), plainBuf, d.packet, *ciphers_);
    d.timeToCipher = net::Clock::now() - start;
    if (!unpacked) co_return net::NewConnectionError("ERR_CIPHER", "Failed to upack data from client", unpacked.error());
    d.keyID = unpacked->entry->ID;
    std::span<uint8_t> plain = unpacked->plain;

    const size_t addrLen = addressLength(plain);
    if (addrLen == 0) co_return net::NewConnectionError("ERR_READ_ADDRESS", "Failed to get target address", std::nullopt);
    const auto addr = plain.first(addrLen);
    // The last two address bytes, high first: 0x01 0xBB gives 443.
    const uint16_t port = static_cast<uint16_t>(addr[addrLen - 2] << 8 | addr[addrLen - 1]);

    udp::endpoint target;
    if (addr[0] == 1) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), addr.data() + 1, 4);
        target = udp::endpoint(asio::ip::address_v4(b), port);
    } else if (addr[0] == 4) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), addr.data() + 1, 16);
        target = udp::endpoint(asio::ip::address_v6(b), port);
    } else {
        // The name follows the length byte; a name that parses as an IP literal skips the
        // resolver.
        const std::string host(reinterpret_cast<const char*>(addr.data() + 2), addr[1]);
        boost::system::error_code parseEc;
        auto literal = asio::ip::make_address(host, parseEc);
        if (!parseEc) {
            target = udp::endpoint(literal, port);
        } else {
            const std::string portText = std::to_string(port);
            // A resolver is created per datagram, and the lookup suspends only this loop. The
            // first IPv4 result is chosen, falling back to the first result; an IPv4 target works
            // with both the dual-stack socket and the IPv4-only fallback.
            udp::resolver resolver(co_await asio::this_coro::executor);
            auto resolving = resolver.async_resolve(host, portText, asio::as_tuple(asio::use_awaitable));
            auto [ec, results] = co_await std::move(resolving);
            if (ec || results.empty()) {
                co_return net::NewConnectionError(
                    "ERR_RESOLVE_ADDRESS", fmt::format("Failed to resolve target address {}", net::joinHostPort(host, port)),
                    Error(ec ? ec.message() : std::string("no such host")));
            }
            target = results.begin()->endpoint();
            for (const auto& r : results) {
                if (r.endpoint().address().is_v4()) {
                    target = r.endpoint();
                    break;
                }
            }
        }
    }

    // Checked after resolution, so names are judged by the address they resolved to. A refused
    // datagram creates no entry and sends nothing.
    if (std::optional<ConnectionError> refused = checkAllowedIP_(target.address())) co_return refused;
    const auto payload = plain.subspan(addrLen);

    // One clock reading per datagram serves both the expiry check and the new deadline.
    const int64_t now = nowNs();
    std::shared_ptr<NatConn> entry = nat.Get(d.clientText);
    // An entry past its deadline is ending (its reader may be gone already): an answer sent through
    // it would be lost, so the datagram gets a new entry, which takes the old one's place.
    if (entry && entry->expired(now)) entry = nullptr;
    if (!entry) {
        std::string location;
        // A failed lookup is only logged; the entry is created with an empty location.
        if (Result<std::string> loc = m_->GetLocation(d.clientText); loc) {
            location = *loc;
        } else {
            logger.warning("Failed location lookup: {}", loc.error().what());
        }
        if (debug) logger.debug("UDP({}): Got location \"{}\"", d.clientText, location);

        // A new strand per entry, so its reader, watchdog and timers run in order with each other
        // but apart from readLoop.
        Strand strand = asio::make_strand(conn->socket().get_executor());
        udp::socket out(strand);
        boost::system::error_code ec;
        // v6_only is turned off so that one socket reaches both IPv4 and IPv6 targets; binding
        // port 0 takes an ephemeral port.
        out.open(udp::v6(), ec);
        if (!ec) out.set_option(asio::ip::v6_only(false), ec);
        if (!ec) out.bind(udp::endpoint(udp::v6(), 0), ec);
        if (ec) {
            // No IPv6 on this host: an IPv4-only socket.
            boost::system::error_code ignored;
            out.close(ignored);
            ec.clear();
            out.open(udp::v4(), ec);
            if (!ec) out.bind(udp::endpoint(udp::v4(), 0), ec);
        }
        if (ec) co_return net::NewConnectionError("ERR_CREATE_SOCKET", "Failed to create UDP socket", fromCode(ec));
        // The entry keeps the cipher and key ID of the datagram that created it; later datagrams
        // from this client reuse the entry, and its answers are sealed with that cipher.
        entry = add(natPtr, d.clientText, d.client, conn, unpacked->entry->Cipher, std::move(out), strand,
                    std::move(location), d.keyID);
    }
    d.location = entry->clientLocation;
    if (debug) logger.debug("UDP({}): Proxy exit {}", d.clientText, entry->sock.localText());

    // The deadline is extended before sending, so it covers the send and the answer it may bring.
    entry->onWrite(target, now);
    // Sent on the entry's socket from readLoop's strand, with readLoop's timer for pauses. If the
    // entry's task closes the socket meanwhile, the send fails with bad_descriptor and is reported
    // as ERR_WRITE.
    auto sending = sendDatagram(entry->sock, payload, target, pause);
    auto [ec, n] = co_await std::move(sending);
    if (ec) co_return net::NewConnectionError("ERR_WRITE", "Failed to write to target", fromCode(ec));
    d.written = static_cast<int64_t>(n);
    co_return std::nullopt;
}

// running_ is raised before the tasks start, so GracefulStop can't see zero while an entry is
// starting.
std::shared_ptr<NatConn> UdpServiceImpl::add(const std::shared_ptr<NatMap>& nat, const std::string& key,
                                             const udp::endpoint& client, const std::shared_ptr<SharedSocket>& conn,
                                             const AeadCipher& cipher, udp::socket out, Strand strand,
                                             std::string location, std::string keyID) {
    auto entry = std::make_shared<NatConn>(std::move(out), strand, std::move(location), natTimeout_, client, cipher,
                                           std::move(keyID));
    nat->set(key, entry);
    m_->AddUDPNatEntry();
    running_.fetch_add(1);
    asio::co_spawn(strand, watch(entry), asio::detached);
    // The completion handler runs when the reader ends for any reason, including an exception. It
    // stops the watchdog and removes the entry only if the map still holds this entry. It closes
    // the socket after removing the entry and lowers running_ last.
    asio::co_spawn(strand, timedCopy(entry, conn),
                   [self = shared_from_this(), nat, key, entry](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               ssLog().error("Panic in UDP entry: {}", ex.what());
                           } catch (...) {
                               ssLog().error("Panic in UDP entry: unknown fault");
                           }
                       }
                       entry->ended = true;
                       entry->watchdog.cancel();
                       nat->del(key, entry);
                       self->m_->RemoveUDPNatEntry();
                       entry->sock.close();
                       self->running_.fetch_sub(1);
                   });
    return entry;
}

// Buffer layout: [salt S][address room 19][answer]. With a 32-byte salt, bodyStart is 51; an IPv4
// source writes its 7 bytes at 44..50 and the packet starts at 51-7-32 = 12. An answer filling the
// whole receive space leaves no room for the tag, and sealInPlace fails with ERR_PACK.
asio::awaitable<void> UdpServiceImpl::timedCopy(std::shared_ptr<NatConn> c, std::shared_ptr<SharedSocket> conn) {
    auto buf = std::make_unique<uint8_t[]>(kBufferSize);
    const size_t S = c->cipher.SaltSize();
    const size_t bodyStart = S + kMaxAddrLen;
    const log::Logger& logger = ssLog();
    udp::endpoint source;
    for (;;) {
        // Receive until an answer, an error, or the deadline.
        if (c->expired()) co_return;
        auto [ec, n] = co_await c->sock.socket().async_receive_from(asio::buffer(buf.get() + bodyStart, kBufferSize - bodyStart),
                                                                    source, asio::as_tuple(asio::use_awaitable));
        // The watchdog cancelled the read. If the deadline has since moved later, the watchdog is
        // sleeping without end, so it is woken to arm the new deadline.
        if (ec == asio::error::operation_aborted) {
            if (c->expired()) co_return;
            // Cut short by a deadline that has moved on since: wait again.
            c->watchdog.cancel();
            continue;
        }
        std::optional<ConnectionError> err;
        int64_t written = 0;
        if (ec) {
            err = net::NewConnectionError("ERR_READ", "Failed to read from target", fromCode(ec));
        } else {
            // May set the deadline to now, so the loop's next check ends a DNS-only entry after
            // its first answer.
            c->onRead(source);
            if (debugOn()) logger.debug("UDP({}): Got response from {}", endpointText(c->client), endpointText(source));
            uint8_t* body = buf.get() + bodyStart;
            const size_t addrLen = putAddressBefore(body, source);
            uint8_t* packet = body - addrLen - S;
            const size_t room = kBufferSize - static_cast<size_t>(packet - buf.get());
            Result<size_t> sealed = sealInPlace(c->cipher, {packet, room}, addrLen + n);
            if (!sealed) {
                err = net::NewConnectionError("ERR_PACK", "Failed to pack data to client", sealed.error());
            } else {
                // Sent through the shared listening socket, which readLoop and other entries use
                // at the same time, hence SharedSocket's lock.
                auto sending = sendDatagram(*conn, {packet, *sealed}, c->client, c->pause);
                auto [sendEc, sent] = co_await std::move(sending);
                if (sendEc) err = net::NewConnectionError("ERR_WRITE", "Failed to write to client", fromCode(sendEc));
                else written = static_cast<int64_t>(sent);
            }
        }
        std::string_view status = "OK";
        if (err) {
            logger.debug("UDP Error: {}: {}", err->Message, causeText(err->Cause));
            status = err->Status;
        }
        // Recorded for each receive, including failed ones, with 0 bytes written on failure.
        m_->AddUDPPacketFromTarget(c->clientLocation, c->keyID, status, static_cast<int64_t>(n), written);
        if (ec) {
            // A failing socket must not spin an io thread until the deadline.
            c->pause.expires_after(1ms);
            // A 1 ms pause after each receive error.
            co_await c->pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace

// Checks run from cheap to costly: salt length, a salt already in the filter, key derivation, room
// for the tag, then authentication. The salt is added only after a successful open, so keys that
// fail in unpack never mark it. Example: a 100-byte packet with a 32-byte salt has 68 sealed bytes
// and yields 68 - kTagSize of plaintext.
Result<std::span<uint8_t>> openUDPPacket(const AeadCipher& cipher, std::span<const uint8_t> packet,
                                         std::span<uint8_t> plain) {
    const size_t S = cipher.SaltSize();
    if (packet.size() < S) return fail(ErrShortPacket);
    const auto salt = packet.first(S);
    if (saltFilterTest(salt)) return fail(ErrRepeatedSalt);
    Result<Aead> aead = cipher.AeadForSalt(salt);
    if (!aead) return fail(aead.error());
    if (packet.size() < S + kTagSize) return fail(ErrShortPacket);
    const size_t sealedLen = packet.size() - S;
    if (plain.size() < sealedLen) return fail(ErrShortBuffer);
    // Opened in a copy: a failed open leaves garbage behind, and the next key needs the packet intact.
    std::memcpy(plain.data(), packet.data() + S, sealedLen);
    if (auto r = aead->open(Nonce{}, plain.first(sealedLen)); !r) return fail(r.error());
    saltFilterAdd(salt);
    return plain.first(sealedLen - kTagSize);
}

// memmove allows the plaintext to overlap `out`. The up-front size check rejects short buffers
// before any salt is drawn or added to the filter.
Result<size_t> sealUDPPacket(const AeadCipher& cipher, std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
    const size_t S = cipher.SaltSize();
    if (out.size() < S + plaintext.size() + kTagSize) return fail(ErrShortBuffer);
    std::memmove(out.data() + S, plaintext.data(), plaintext.size());
    return sealInPlace(cipher, out, plaintext.size());
}

// A null checkAllowedIP is accepted; the constructor replaces it with allowAll.
std::shared_ptr<UDPService> NewUDPService(std::chrono::nanoseconds natTimeout, std::shared_ptr<CipherList> ciphers,
                                          std::shared_ptr<metrics::ShadowsocksMetrics> metrics,
                                          CheckAllowedIP checkAllowedIP) {
    return std::make_shared<UdpServiceImpl>(natTimeout, std::move(ciphers), std::move(metrics), std::move(checkAllowedIP));
}

}  // namespace tarvex::shadowsocks
