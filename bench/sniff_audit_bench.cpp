// The per-stream cost of the audit path: sniff a client's first bytes, then audit the result
// against 1,000 domain rules followed by a 50,000-entry geosite category that does not match.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "net/memory_stream.h"
#include "panel/metrics/audit_rule/auditor.h"
#include "panel/metrics/audit_rule/domain_list.h"
#include "panel/metrics/audit_rule/matcher.h"
#include "sniffer/sniff.h"

namespace {

using namespace tarvex;
namespace audit = panel::metrics::audit_rule;

// Built on first call and kept for the process through a pointer that is never freed. If Build
// fails, the exception leaves the initializer, so a later call tries to build again.
const audit::Auditor& auditor() {
    static const auto* a = [] {
        std::vector<audit::Rule> rules;
        for (int i = 0; i < 1000; ++i) {
            rules.push_back({i, std::make_shared<audit::DomainMatcher>(fmt::format("blocked{}.example{}.com", i, i % 13))});
        }
        std::vector<audit::DomainEntry> entries;
        for (int i = 0; i < 100; ++i) entries.push_back({0, fmt::format("adserv{}-", i)});
        for (int i = 0; i < 100; ++i) entries.push_back({1, fmt::format(R"((^|\.)track{}\.(net|org)$)", i)});
        // Tops the list up to exactly 50,000 entries by alternating the last two kinds, which
        // gives 24,900 of each after the 200 entries above.
        for (int i = 0; entries.size() < 50000; ++i) {
            if (i % 2 == 0) entries.push_back({2, fmt::format("cat{}.domain{}.com", i % 97, i)});
            else entries.push_back({3, fmt::format("www.full{}.net", i)});
        }
        auto list = audit::DomainListMatcher::Build(entries);
        if (!list) throw std::runtime_error(list.error().what());
        rules.push_back({1000, std::make_shared<audit::GeoSiteMatcher>(*list)});
        auto* made = new audit::Auditor();
        made->Replace(std::move(rules), audit::BlackListMode, [](std::string_view, int64_t) {});
        return made;
    }();
    return *a;
}

// Appends v high byte first. Only its low 16 bits are kept, so every length written through it
// must stay below 65,536.
void put16(std::vector<uint8_t>& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A TLS 1.2 record holding a ClientHello with a server name and a few common extensions.
std::vector<uint8_t> clientHello(const std::string& name) {
    std::vector<uint8_t> sni;
    // The list length counts a type byte, a two-byte name length and the name: a 31-byte name
    // gives 34, which makes sni 36 bytes in all.
    put16(sni, name.size() + 3);
    sni.push_back(0);
    put16(sni, name.size());
    sni.insert(sni.end(), name.begin(), name.end());
    std::vector<uint8_t> ext;
    put16(ext, 0x000a);  // supported groups
    put16(ext, 6);
    put16(ext, 4);
    put16(ext, 0x001d);
    put16(ext, 0x0017);
    put16(ext, 0x0000);  // server name
    put16(ext, sni.size());
    ext.insert(ext.end(), sni.begin(), sni.end());
    std::vector<uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x5a);  // random
    body.push_back(32);
    body.insert(body.end(), 32, 0x11);  // session id
    put16(body, 4);
    put16(body, 0x1301);
    put16(body, 0xc02f);
    body.push_back(1);
    body.push_back(0);
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    // The length takes three bytes but only the low two are set. That works because the body stays
    // far below 65,536 bytes: 127 for the benchmark's name.
    std::vector<uint8_t> hs = {0x01, 0, 0, 0};
    hs[2] = static_cast<uint8_t>(body.size() >> 8);
    hs[3] = static_cast<uint8_t>(body.size());
    hs.insert(hs.end(), body.begin(), body.end());
    std::vector<uint8_t> rec = {0x16, 0x03, 0x01};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

std::vector<uint8_t> httpRequest(const std::string& host) {
    const std::string r = fmt::format(
        "GET /index.html HTTP/1.1\r\nHost: {}\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n\r\n", host);
    return {r.begin(), r.end()};
}

void BM_SniffAudit(benchmark::State& state, std::vector<uint8_t> firstBytes, std::string protocol) {
    const audit::Auditor& a = auditor();
    boost::asio::io_context io;
    for (auto _ : state) {
        bool pass = false;
        std::string got;
        // A new stream on each iteration, so every sniff starts from the first byte.
        auto stream = std::make_shared<net::MemoryStream>(firstBytes, false);
        // Locals are captured by reference. This works because io.run() below returns only once
        // this coroutine has finished, while they are still alive.
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            auto sniffing = sniffer::Sniff(stream, [](net::TimePoint) {});
            metrics::SniffOutcome out = co_await std::move(sniffing);
            if (out.result) {
                got = out.result->Protocol();
                pass = a.Audit(out.result.get(), "100001");
            }
        }, boost::asio::detached);
        // run() leaves the context stopped once its work runs out. Without restart(), every later
        // run would return at once.
        io.restart();
        io.run();
        // A missing sniff result leaves pass false, and a wrong protocol leaves got unequal.
        // Either one stops the run, so a stream that skipped the audit is never timed.
        if (!pass || got != protocol) {
            state.SkipWithError("the stream was expected to be recognised and pass");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_SniffAudit, tls, clientHello("www.some-video-site.example.org"), std::string("tls"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SniffAudit, http, httpRequest("static.cdn-assets.example.net:8080"), std::string("http"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
