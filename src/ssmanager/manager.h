// The user and port manager: owns the node's one port, runs the TCP and UDP services on it with one
// shared key list, and keeps that list in step with the panel's users.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "metrics/shadowsocks_metrics.h"
#include "panel/metrics/panel_metrics.h"
#include "shadowsocks/cipher.h"
#include "shadowsocks/cipher_list.h"
#include "shadowsocks/replay.h"
#include "shadowsocks/tcp_service.h"
#include "shadowsocks/udp_service.h"

namespace tarvex::ssmanager {

// One user as a driver hands it over. Equal only when all three fields are.
struct User {
    std::string ID;
    std::string Secret;   // the password; never logged
    int64_t RateLimit = 0;  // bytes per second per direction; 0 or less: no limit
    bool operator==(const User&) const = default;
};

// Position of the first entry equal to `user` in all three fields; -1 when there is none.
int findIndexInUsers(const User& user, const std::vector<User>& users);
inline bool inUsers(const User& user, const std::vector<User>& users) { return findIndexInUsers(user, users) >= 0; }

// Picks the cipher by name for `password`; refuses unknown and non-AEAD ciphers.
Result<shadowsocks::AeadCipher> toCipher(std::string_view name, std::string_view password);

// Stores the process-wide metrics object; start-up calls it once, before any driver starts.
void SetMetrics(std::shared_ptr<metrics::ShadowsocksMetrics> m);

// Installs the engine's sniff hook; called once while the process initialises.
void InstallSniffHook();

// The services and key list of one open port.
struct portServices {
    std::shared_ptr<shadowsocks::TCPService> tcpService;
    std::shared_ptr<shadowsocks::UDPService> udpService;
    std::shared_ptr<shadowsocks::CipherList> cipherList;
};

// The node's server: the open ports and what their services share.
class SSServer {
public:
    SSServer();

    // Opens the port for TCP and UDP on every local address and starts both services.
    Result<void> startPort(int port);
    // Stops both services of the port and forgets it.
    Result<void> removePort(int port);
    // removePort for every open port; the first error ends the walk.
    Result<void> Stop();
    // Stops accepting, closes every open connection so that each is counted, and waits for the
    // connection tasks and NAT entries to end, at most until `deadline`.
    void Shutdown(std::chrono::steady_clock::time_point deadline);

    std::chrono::nanoseconds natTimeout;
    std::shared_ptr<metrics::ShadowsocksMetrics> m;
    std::shared_ptr<shadowsocks::ReplayCache> replayCache;
    std::map<int, portServices> ports;
    std::atomic<int64_t> ipCountLimit{0};
};

// The manager of one node port. Its operations run on the driver's task, one at a time.
class Manager {
public:
    // Opens the manager's port.
    Result<void> Start();
    // The manager's own list of users.
    const std::vector<User>& Users() const { return users_; }
    // Brings the key list in step with `newUsers`: removals first, then additions.
    void SyncSSUsers(const std::vector<User>& newUsers);
    // The most distinct client IPs a user may use at once (0: no limit), from the next check on.
    void SetIPCountLimit(int64_t limit) { server_->ipCountLimit.store(limit, std::memory_order_relaxed); }
    // Closes every connection so that its bytes are counted, within `deadline`.
    void Shutdown(std::chrono::steady_clock::time_point deadline) { server_->Shutdown(deadline); }

    int port() const { return port_; }
    // The open port's key list; null before Start.
    shadowsocks::CipherList* keyList();

private:
    friend Result<std::shared_ptr<Manager>> New(int port, std::string cipher,
                                                std::shared_ptr<panel::metrics::PanelMetrics> panelMetrics);
    Manager() = default;

    Result<void> addUser(const std::string& id, const std::string& password, int64_t rateLimit);
    void removeUser(const std::string& id);

    std::vector<User> users_;
    std::shared_ptr<SSServer> server_;
    std::string cipher_;
    std::shared_ptr<panel::metrics::PanelMetrics> panelMetrics_;
    int port_ = 0;
};

// Makes the manager of `port`: installs the audit hook bound to `panelMetrics` and checks the cipher.
Result<std::shared_ptr<Manager>> New(int port, std::string cipher,
                                     std::shared_ptr<panel::metrics::PanelMetrics> panelMetrics);

}  // namespace tarvex::ssmanager
