/*
 * Opens the node's port for TCP and UDP, runs both services with one shared key list, and stops or
 * drains them again. A Manager is made by New, opens its port with Start, and only after that can
 * SyncSSUsers reach a key list: each user becomes a key entry that checks client IPs against the
 * panel and carries optional speed buckets. SSServer copies the process metrics when it is made,
 * so SetMetrics must come first.
 */
#include "ssmanager/manager.h"

#include <future>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime.h"
#include "log/logger.h"
#include "sniffer/hook.h"
#include "ssmanager/token_bucket.h"

namespace tarvex::ssmanager {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Made on first use and shared by every caller in this file.
const log::Logger& managerLog() {
    static const log::Logger l("ssmanager");
    return l;
}

// Starts null; each SSServer copies whatever it holds at construction, so a later SetMetrics does
// not reach servers already made.
std::shared_ptr<metrics::ShadowsocksMetrics>& processMetrics() {
    static std::shared_ptr<metrics::ShadowsocksMetrics> m;
    return m;
}

// A socket on every local address at `port`: one dual-stack socket, or IPv4 alone on a host
// without IPv6. `ready` finishes a bound socket (a listener starts listening).
template <typename Protocol, typename Socket, typename Ready>
Result<Socket> bindEveryAddress(int port, Ready ready) {
    using Endpoint = typename Protocol::endpoint;
    // Shared by both attempts: after the loop it holds the error of the step that ended the last
    // one.
    boost::system::error_code ec;
    Socket socket(runtime::io());
    // IPv6 is tried first so that one dual-stack socket covers both families; IPv4 is only the
    // second try.
    for (const bool v6 : {true, false}) {
        ec.clear();
        // Drops the socket of a failed IPv6 attempt before it is opened again as IPv4.
        if (socket.is_open()) socket.close(ec);
        socket.open(v6 ? Protocol::v6() : Protocol::v4(), ec);
        // If the IPv4 open also fails, the loop ends with the error still set and the call fails.
        if (ec) continue;
        // Off, so the IPv6 socket also takes IPv4 clients as mapped addresses. Errors of this and
        // the next option are overwritten by the bind, so only the bind and ready decide.
        if (v6) socket.set_option(asio::ip::v6_only(false), ec);
        // Lets a restarted node listen past old connections in TIME_WAIT; never on UDP, where it
        // would let two processes share the port.
        if constexpr (std::is_same_v<Protocol, tcp>) socket.set_option(asio::socket_base::reuse_address(true), ec);
        // An endpoint built from the family alone has the unspecified address, so the socket takes
        // traffic to every local address.
        socket.bind(Endpoint(v6 ? Protocol::v6() : Protocol::v4(), static_cast<uint16_t>(port)), ec);
        // Runs only after a good bind; its error goes through the same check as the bind's.
        if (!ec) ready(socket, ec);
        // A taken port is taken for both families: only a missing IPv6 stack falls back.
        if (!ec || ec != asio::error::address_family_not_supported) break;
    }
    // The failed socket is closed by its destructor on the way out.
    if (ec) return fail(Error(ec.message()));
    return socket;
}

// Listens with the system's largest backlog.
Result<tcp::acceptor> listenTCP(int port) {
    return bindEveryAddress<tcp, tcp::acceptor>(port, [](tcp::acceptor& a, boost::system::error_code& ec) {
        a.listen(asio::socket_base::max_listen_connections, ec);
    });
}

// UDP needs nothing after the bind.
Result<udp::socket> listenUDP(int port) {
    return bindEveryAddress<udp, udp::socket>(port, [](udp::socket&, boost::system::error_code&) {});
}

// Runs an awaitable on the io context and waits for it from a non-io thread, at most until `deadline`.
template <typename T>
std::optional<T> runUntil(asio::awaitable<T> work, std::chrono::steady_clock::time_point deadline) {
    // The work runs on the io threads; the future lets this thread block on it, and get rethrows
    // anything the work threw.
    std::future<T> done = asio::co_spawn(runtime::io(), std::move(work), asio::use_future);
    // Only the wait ends at the deadline: the spawned work is not cancelled and keeps running.
    if (done.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return done.get();
}

}  // namespace

// Compares all three fields, so a user whose secret or limit changed counts as absent and is
// replaced on sync.
int findIndexInUsers(const User& user, const std::vector<User>& users) {
    for (size_t i = 0; i < users.size(); ++i) {
        if (users[i] == user) return static_cast<int>(i);
    }
    return -1;
}

// The picker has three outcomes: an error (unknown name), an empty value (a known cipher that is
// not AEAD), or the cipher.
Result<shadowsocks::AeadCipher> toCipher(std::string_view name, std::string_view password) {
    Result<std::optional<shadowsocks::AeadCipher>> picked = shadowsocks::PickAeadCipher(name, password);
    if (!picked) return fail(picked.error());
    if (!*picked) return fail(errorf("Only AEAD ciphers are supported. Found {}", name));
    return **picked;
}

// Only SSServers made after this call see the new object.
void SetMetrics(std::shared_ptr<metrics::ShadowsocksMetrics> m) { processMetrics() = std::move(m); }

void InstallSniffHook() { sniffer::InstallSniffHook(); }

// 300 s becomes the UDP service's NAT timeout.
SSServer::SSServer()
    : natTimeout(std::chrono::seconds(300)),
      m(processMetrics()),
      // Capacity 0: every client salt counts as new; only the server-salt check guards replays.
      replayCache(std::make_shared<shadowsocks::ReplayCache>(0)) {}

// Both sockets are bound before any service starts; if UDP fails, the TCP acceptor is closed as it
// goes out of scope.
Result<void> SSServer::startPort(int port) {
    Result<tcp::acceptor> listener = listenTCP(port);
    if (!listener) return fail(errorf("Failed to start TCP on port {}: {}", port, listener.error().what()));
    Result<udp::socket> packetConn = listenUDP(port);
    if (!packetConn) return fail(errorf("Failed to start UDP on port {}: {}", port, packetConn.error().what()));
    managerLog().info("Listening TCP and UDP on port {}", port);

    // One list for both services, so a user added once is accepted on TCP and UDP alike.
    auto list = shadowsocks::NewCipherList();
    auto tcpService = shadowsocks::NewTCPService(list, replayCache, m, std::chrono::seconds(59), shadowsocks::allowAll);
    auto udpService = shadowsocks::NewUDPService(natTimeout, list, m);
    // Stored before the services start; Manager::keyList finds the list here.
    ports[port] = portServices{tcpService, udpService, list};

    // Detached: the services run on the io context, and the map entry is what Stop and Shutdown
    // reach them through.
    asio::co_spawn(runtime::io(), tcpService->Serve(std::move(*listener)), asio::detached);
    asio::co_spawn(runtime::io(), udpService->Serve(std::move(*packetConn)), asio::detached);
    return {};
}

// Both services are stopped and the port forgotten even when a stop fails; a TCP error is reported
// ahead of a UDP one.
Result<void> SSServer::removePort(int port) {
    auto it = ports.find(port);
    if (it == ports.end()) return fail(errorf("Port {} doesn't exist", port));
    Result<void> tcpStopped = it->second.tcpService->Stop();
    Result<void> udpStopped = it->second.udpService->Stop();
    ports.erase(it);
    if (!tcpStopped) return fail(errorf("Failed to close listener on {}: {}", port, tcpStopped.error().what()));
    if (!udpStopped) return fail(errorf("Failed to close packetConn on {}: {}", port, udpStopped.error().what()));
    managerLog().info("Stopped TCP and UDP on port {}", port);
    return {};
}

Result<void> SSServer::Stop() {
    // The ports are copied first because removePort erases from the map being walked.
    std::vector<int> open;
    for (const auto& [port, services] : ports) open.push_back(port);
    for (int port : open) {
        // Ports after a failing one stay open and listed.
        if (Result<void> r = removePort(port); !r) return r;
    }
    return {};
}

// Ports are drained one after another, all against the same deadline, so a slow port leaves less
// time for the next; the map is left as it is.
void SSServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
    for (const auto& [port, services] : ports) {
        auto tcpService = services.tcpService;
        auto udpService = services.udpService;
        // Holds its own references to both services, so they live as long as the coroutine.
        auto both = [tcpService, udpService]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            // Made apart from the co_await: GCC 12 may destroy its temporaries twice.
            auto tcpDone = tcpService->Shutdown();
            auto udpDone = udpService->GracefulStop();
            // Runs the TCP drain and the UDP stop at once and resumes only when both are done.
            auto bothDone = std::move(tcpDone) && std::move(udpDone);
            co_await std::move(bothDone);
            co_return true;
        };
        // An empty result means the deadline passed; the bool only marks completion.
        if (!runUntil(both(), deadline)) {
            managerLog().warning("Connections on port {} still open at the shutdown deadline", port);
        } else {
            managerLog().info("Stopped TCP and UDP on port {}", port);
        }
    }
}

// The audit hook is installed before the cipher is checked, so it stays installed even when New
// fails. The check uses an empty password and tests only the name.
Result<std::shared_ptr<Manager>> New(int port, std::string cipher,
                                     std::shared_ptr<panel::metrics::PanelMetrics> panelMetrics) {
    auto server = std::make_shared<SSServer>();
    panel::metrics::InstallAuditHook(panelMetrics);
    if (Result<shadowsocks::AeadCipher> c = toCipher(cipher, ""); !c) return fail(c.error());
    // The constructor is private, so make_shared cannot be used; New is a friend.
    auto manager = std::shared_ptr<Manager>(new Manager());
    manager->server_ = std::move(server);
    manager->port_ = port;
    manager->cipher_ = std::move(cipher);
    manager->panelMetrics_ = std::move(panelMetrics);
    return manager;
}

// Must succeed before SyncSSUsers, or every addition fails for want of a key list.
Result<void> Manager::Start() { return server_->startPort(port_); }

// Also null when startPort failed for this port.
shadowsocks::CipherList* Manager::keyList() {
    auto it = server_->ports.find(port_);
    return it == server_->ports.end() ? nullptr : it->second.cipherList.get();
}

// Swap-and-pop removal: for users_ [A,B,C] and newUsers [A,C], B is removed, C moves into its
// place and is checked at the same index, giving [A,C]. The order of users_ is not kept.
void Manager::SyncSSUsers(const std::vector<User>& newUsers) {
    const log::Logger& logger = managerLog();
    for (size_t i = 0; i < users_.size();) {
        if (inUsers(users_[i], newUsers)) {
            ++i;
            continue;
        }
        // Removal goes by ID, so an entry whose secret or limit changed is removed here and added
        // again below with the new values.
        removeUser(users_[i].ID);
        // Logged before the slot is overwritten by the last entry.
        logger.debug("Deleted user: id={}", users_[i].ID);
        users_[i] = std::move(users_.back());
        users_.pop_back();
    }
    for (const User& user : newUsers) {
        if (inUsers(user, users_)) continue;
        users_.push_back(user);
        if (Result<void> r = addUser(user.ID, user.Secret, user.RateLimit); !r) {
            logger.error("Failed to add user: id={}: {}", user.ID, r.error().what());
        } else {
            logger.info("Added user: id={} rate_limit={}", user.ID, user.RateLimit);
        }
    }
    // The count after both passes.
    logger.info("用户数:{}", users_.size());
}

Result<void> Manager::addUser(const std::string& id, const std::string& password, int64_t rateLimit) {
    Result<shadowsocks::AeadCipher> cipher = toCipher(cipher_, password);
    if (!cipher) return fail(cipher.error());
    std::shared_ptr<shadowsocks::CipherEntry> entry = shadowsocks::MakeCipherEntry(id, *cipher, password);
    // The limit is read at each check, so a change reaches keys made earlier.
    std::weak_ptr<SSServer> server = server_;
    std::shared_ptr<panel::metrics::PanelMetrics> pm = panelMetrics_;
    entry->ClientIPChecker = [server, pm, id](const shadowsocks::IPAddress& ip) {
        const std::shared_ptr<SSServer> s = server.lock();
        // Read at every check, so SetIPCountLimit reaches every key at once.
        const int64_t limit = s ? s->ipCountLimit.load(std::memory_order_relaxed) : 0;
        return pm->IsClientAllowed(id, ip, limit);
    };
    // A limit of 0 or less makes no buckets; upload and download each get their own bucket at the
    // same rate.
    if (rateLimit > 0) {
        entry->UploadSpeedBucket = std::make_shared<TokenBucket>(rateLimit);
        entry->DownloadSpeedBucket = std::make_shared<TokenBucket>(rateLimit);
    }
    // The cipher is built before the list is looked up, so a cipher error is reported ahead of a
    // missing port.
    shadowsocks::CipherList* list = keyList();
    if (list == nullptr) return fail(errorf("Port {} doesn't exist", port_));
    return list->AddCipherEntry(std::move(entry));
}

void Manager::removeUser(const std::string& id) {
    // An unknown ID or a missing list does nothing; the list's result is dropped.
    if (shadowsocks::CipherList* list = keyList()) (void)list->RemoveCipherEntry(id);
}

}  // namespace tarvex::ssmanager
