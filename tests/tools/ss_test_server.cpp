// Serves a TCPService with a fixed key list, for interoperation tests and benchmarks.
//   ss_test_server --key ID:CIPHER:PASSWORD [--key ...] [--port N] [--bind ADDR] [--read-timeout SECONDS]
//                  [--threads N] [--limit ID:BYTES_PER_SECOND] [--udp [--nat-timeout SECONDS]]
// With --udp a UDP service listens on the same port too.
// Prints "listening PORT" once serving. Reads commands on standard input: "metrics" prints the
// metric registry, then one "total ID UP DOWN" line per key, then "END". End of input stops it.
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/runtime.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "metrics/shadowsocks_metrics.h"
#include "shadowsocks/cipher_list.h"
#include "shadowsocks/salt_filter.h"
#include "shadowsocks/tcp_service.h"
#include "shadowsocks/udp_service.h"
#include "ssmanager/token_bucket.h"

namespace {

using namespace tarvex;
namespace asio = boost::asio;

// Keeps byte totals per key, fed by the services through the hook that SetTotalMetrics installs.
// The first number of each pair counts client-to-proxy bytes and the second proxy-to-client bytes,
// which are the UP and DOWN columns of the "total" lines.
class Totals final : public metrics::ITotalMetrics {
public:
    void AddClientProxyBytes(std::string_view key, int64_t n) override {
        std::lock_guard lock(mu_);
        // The services call this from the runtime's threads, so every update takes the mutex.
        // operator[] creates a zero pair the first time a key's bytes arrive.
        counts_[std::string(key)].first += n;
    }
    void AddProxyClientBytes(std::string_view key, int64_t n) override {
        std::lock_guard lock(mu_);
        counts_[std::string(key)].second += n;
    }
    std::string render() {
        std::lock_guard lock(mu_);
        std::string out;
        // std::map keeps its keys sorted, so the lines come out in key order. An empty key prints
        // as "-" so that every line still has four space-separated fields.
        for (const auto& [k, v] : counts_) out += fmt::format("total {} {} {}\n", k.empty() ? "-" : k, v.first, v.second);
        return out;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::pair<int64_t, int64_t>> counts_;
};

// Every bad argument and every setup failure ends here, with the message on stderr and exit status
// 2.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "ss_test_server: " << message << "\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> keys;
    std::map<std::string, int64_t> limits;
    std::string bind = "127.0.0.1";
    int port = 0;
    int threads = 1;
    // Given in seconds and fractions of a second, and turned into nanoseconds when the TCP service
    // is built.
    double readTimeout = 59;
    bool udp = false;
    double natTimeout = 300;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the following argument as this flag's value and moves i past it. If the flag is
        // the last argument, the process exits instead.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usageError("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--key") keys.push_back(next());
        else if (arg == "--port") port = std::stoi(next());
        else if (arg == "--bind") bind = next();
        else if (arg == "--threads") threads = std::stoi(next());
        else if (arg == "--read-timeout") readTimeout = std::stod(next());
        else if (arg == "--udp") udp = true;
        else if (arg == "--nat-timeout") natTimeout = std::stod(next());
        else if (arg == "--log-level") log::setLevel(log::parseLevel(next()).value_or(log::Level::Warning));
        else if (arg == "--limit") {
            std::string v = next();
            // rfind splits at the last colon, so the ID may itself contain ':'. For example
            // "a:b:1000" gives ID "a:b" at 1000 bytes per second.
            auto colon = v.rfind(':');
            if (colon == std::string::npos) usageError("--limit needs ID:BYTES");
            limits[v.substr(0, colon)] = std::stoll(v.substr(colon + 1));
        } else usageError("unknown argument " + arg);
    }
    if (keys.empty()) usageError("at least one --key ID:CIPHER:PASSWORD is needed");

    auto totals = std::make_shared<Totals>();
    // The services report per-key bytes through this global hook. main keeps its own pointer so it
    // can render the totals on "metrics".
    metrics::SetTotalMetrics(totals);
    auto m = metrics::NewPrometheusShadowsocksMetrics(metrics::DefaultRegistry());
    if (!m) usageError(m.error().what());

    auto list = shadowsocks::NewCipherList();
    for (const std::string& k : keys) {
        // The first two colons split ID, cipher and password, so the password may contain ':'. For
        // example "k1:aes-256-gcm:p:w" gives id k1, cipher aes-256-gcm and password p:w.
        auto first = k.find(':');
        auto second = k.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) usageError("bad --key " + k);
        std::string id = k.substr(0, first);
        std::string cipherName = k.substr(first + 1, second - first - 1);
        std::string password = k.substr(second + 1);
        auto cipher = shadowsocks::PickAeadCipher(cipherName, password);
        // This fails both on an error result and on a result that holds a null cipher.
        if (!cipher || !*cipher) usageError("bad cipher " + cipherName);
        auto entry = shadowsocks::MakeCipherEntry(id, **cipher, password);
        // Every client address is accepted.
        entry->ClientIPChecker = [](const shadowsocks::IPAddress&) { return true; };
        // One --limit rate applies to both directions, in bytes per second. Keys without a --limit
        // get no buckets.
        if (auto it = limits.find(id); it != limits.end()) {
            entry->UploadSpeedBucket = std::make_shared<ssmanager::TokenBucket>(it->second);
            entry->DownloadSpeedBucket = std::make_shared<ssmanager::TokenBucket>(it->second);
        }
        if (auto r = list->AddCipherEntry(entry); !r) usageError(r.error().what());
    }

    asio::io_context& io = runtime::io();
    // With the default port 0 the system picks a free port, and the line below reads the actual
    // number back from the bound socket.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(bind), static_cast<uint16_t>(port)));
    const int chosen = acceptor.local_endpoint().port();
    // The timeout is converted from fractional seconds to nanoseconds, so 1.5 becomes 1500000000
    // ns.
    auto service = shadowsocks::NewTCPService(list, std::make_shared<shadowsocks::ReplayCache>(0), *m,
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(readTimeout)),
                                              shadowsocks::allowAll);
    asio::co_spawn(io, service->Serve(std::move(acceptor)), asio::detached);
    std::shared_ptr<shadowsocks::UDPService> udpService;
    if (udp) {
        shadowsocks::SaltFilter();  // bad filter settings end the process here, as in the node
        // The UDP socket binds to the port the TCP acceptor got, so both services share one number
        // even when the system chose it.
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address(bind),
                                                                 static_cast<uint16_t>(chosen)));
        udpService = shadowsocks::NewUDPService(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(natTimeout)), list, *m);
        asio::co_spawn(io, udpService->Serve(std::move(socket)), asio::detached);
    }
    // A --threads value below 1 still runs one thread.
    runtime::start(static_cast<unsigned>(std::max(threads, 1)));
    // The acceptor has listened since it was constructed, so a client that reads this line can
    // connect at once.
    std::cout << "listening " << chosen << std::endl;

    std::string line;
    // Each line is read, but only "metrics" does anything; other lines are ignored until end of
    // input.
    while (std::getline(std::cin, line)) {
        if (line == "metrics") {
            // END marks where the reply stops, so a reader knows the registry text and the total
            // lines are complete. std::endl flushes the reply.
            std::cout << metrics::DefaultRegistry().render() << totals->render() << "END" << std::endl;
        }
    }
    std::cout.flush();
    // _Exit skips destructors and atexit handlers, so the io threads and services are not torn
    // down. It is not guaranteed to flush stdio buffers, hence the explicit flush before it.
    std::_Exit(0);
}
