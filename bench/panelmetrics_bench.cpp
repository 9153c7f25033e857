// Per-user byte counting from many threads, and the audit of one sniffed stream against a large
// rule set that does not match it.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "panel/metrics/audit_rule/auditor.h"
#include "panel/metrics/audit_rule/domain_list.h"
#include "panel/metrics/audit_rule/matcher.h"
#include "panel/metrics/panel_metrics.h"

namespace {

using namespace tarvex::panel::metrics;

constexpr int kUsers = 10000;

boost::asio::io_context& idleIo() {
    static auto* io = new boost::asio::io_context();  // never run: the tracker's sweep stays idle
    return *io;
}

struct TrafficFixture {
    std::shared_ptr<PanelMetrics> pm;
    std::vector<std::string> ids;
};

const TrafficFixture& trafficFixture() {
    static const TrafficFixture f = [] {
        TrafficFixture t;
        t.pm = std::make_shared<PanelMetrics>(iptracker::New(idleIo().get_executor(), 300), nullptr);
        for (int i = 0; i < kUsers; ++i) {
            t.ids.push_back(std::to_string(100000 + i));
            t.pm->AddClientProxyBytes(t.ids.back(), 0);
        }
        return t;
    }();
    return f;
}

// Known users only, through the byte-sink interface as the services call it. Each thread walks the
// users from its own starting point, so threads hit different users at the same time.
void BM_TrafficAdd(benchmark::State& state) {
    const TrafficFixture& f = trafficFixture();
    tarvex::metrics::ITotalMetrics& sink = *f.pm;
    size_t i = static_cast<size_t>(state.thread_index()) * 631;
    for (auto _ : state) {
        sink.AddClientProxyBytes(f.ids[i % kUsers], 1400);
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrafficAdd)->Threads(1)->Threads(2)->Threads(16)->UseRealTime();

// The same, but each thread has users of its own, so no counter's cache line moves between cores:
// what is left is the cost of the map lookup and the add themselves.
void BM_TrafficAddOwnUsers(benchmark::State& state) {
    const TrafficFixture& f = trafficFixture();
    tarvex::metrics::ITotalMetrics& sink = *f.pm;
    const size_t step = static_cast<size_t>(state.threads()) * 7;  // kUsers is a multiple of every thread count used
    size_t i = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        sink.AddClientProxyBytes(f.ids[i % kUsers], 1400);
        i += step;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrafficAddOwnUsers)->Threads(1)->Threads(2)->Threads(16)->UseRealTime();

// Baseline: the same adds through one mutex around a plain map, to show what a lock costs.
void BM_TrafficAddLocked(benchmark::State& state) {
    struct Locked {
        std::mutex mu;
        std::unordered_map<std::string, int64_t> upload;
    };
    static Locked* locked = [] {
        auto* l = new Locked();
        for (const std::string& id : trafficFixture().ids) l->upload[id] = 0;
        return l;
    }();
    const std::vector<std::string>& ids = trafficFixture().ids;
    size_t i = static_cast<size_t>(state.thread_index()) * 631;
    for (auto _ : state) {
        std::lock_guard lock(locked->mu);
        locked->upload.find(ids[i % kUsers])->second += 1400;
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrafficAddLocked)->Threads(1)->Threads(2)->Threads(16)->UseRealTime();

struct BenchResult final : tarvex::metrics::SniffedResult {
    BenchResult(std::string d, std::string p) : domain(std::move(d)), protocol(std::move(p)) {}
    std::string Domain() const override { return domain; }
    std::string Protocol() const override { return protocol; }
    std::string domain, protocol;
};

// 1,000 domain rules, then one geosite rule whose category holds 50,000 entries: 100 plain, 100
// regex, and full and domain entries for the rest.
std::shared_ptr<audit_rule::Auditor> bigAuditor() {
    static const std::shared_ptr<audit_rule::Auditor> a = [] {
        std::vector<audit_rule::Rule> rules;
        for (int i = 0; i < 1000; ++i) {
            rules.push_back({i, std::make_shared<audit_rule::DomainMatcher>(fmt::format("blocked{}.example{}.com", i, i % 13))});
        }
        std::vector<audit_rule::DomainEntry> entries;
        for (int i = 0; i < 100; ++i) entries.push_back({0, fmt::format("adserv{}-", i)});
        for (int i = 0; i < 100; ++i) {
            switch (i % 4) {
                case 0: entries.push_back({1, fmt::format(R"(^ad[0-9]+\.site{}\.com$)", i)}); break;
                case 1: entries.push_back({1, fmt::format(R"((^|\.)track{}\.(net|org)$)", i)}); break;
                case 2: entries.push_back({1, fmt::format(R"(pixel{}[a-z]*\.)", i)}); break;
                default: entries.push_back({1, fmt::format(R"(^[a-z]+-metrics{}\.)", i)}); break;
            }
        }
        for (int i = 0; entries.size() < 50000; ++i) {
            if (i % 2 == 0) {
                entries.push_back({2, fmt::format("cat{}.domain{}.{}", i % 97, i, i % 3 == 0 ? "cn" : "com")});
            } else {
                entries.push_back({3, fmt::format("www.full{}.net", i)});
            }
        }
        auto list = audit_rule::DomainListMatcher::Build(entries);
        if (!list) throw std::runtime_error(list.error().what());
        rules.push_back({1000, std::make_shared<audit_rule::GeoSiteMatcher>(*list)});
        auto auditor = std::make_shared<audit_rule::Auditor>();
        auditor->Replace(std::move(rules), audit_rule::BlackListMode, [](std::string_view, int64_t) {});
        return auditor;
    }();
    return a;
}

void BM_Audit(benchmark::State& state, BenchResult result) {
    PanelMetrics pm(iptracker::New(idleIo().get_executor(), 300), bigAuditor());
    for (auto _ : state) {
        const bool pass = pm.Audit(&result, "100001");
        benchmark::DoNotOptimize(pass);
        if (!pass) {
            state.SkipWithError("the stream was expected to pass");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_Audit, tls, BenchResult("www.some-video-site.example.org", "tls"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Audit, http, BenchResult("static.cdn-assets.example.net:8080", "http"))->Unit(benchmark::kMicrosecond);

}  // namespace
