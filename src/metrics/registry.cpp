/*
 * Builds metric families that can be updated from many threads and renders them as Prometheus text
 * exposition. A Family keeps one Series per distinct set of label values, made on first use behind
 * a shared mutex. CounterVec, GaugeVec and HistogramVec are typed front ends that find the series
 * and update its atomics. A Registry holds families in registration order, refuses duplicate
 * names, and renders each family in turn.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tarvex::metrics {
namespace {

// Infinities and NaN get the exposition spellings; other values use fmt's shortest round-trip
// form, so 1.0 prints as "1" and 0.1 as "0.1".
std::string formatValue(double v) {
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    return fmt::format("{}", v);
}

// Label values escape backslash, double quote and newline, so a value such as a"b renders as a\"b
// inside the quoted label.
std::string escapeLabel(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Help text escapes only backslash and newline; it is not quoted, so double quotes stay as they
// are.
std::string escapeHelp(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

// Empty parts are skipped and do not leave a stray "_": {"shadowsocks", "", "keys"} gives
// "shadowsocks_keys".
std::string fullName(const Opts& o) {
    std::string out;
    for (const std::string* part : {&o.Namespace, &o.Subsystem, &o.Name}) {
        if (part->empty()) continue;
        if (!out.empty()) out += '_';
        out += *part;
    }
    return out;
}

// name_ is computed from opts_ and not from the parameter, which has already been moved from; this
// depends on opts_ being declared before name_.
Family::Family(Kind kind, Opts opts, std::vector<std::string> labels, std::vector<double> buckets)
    : kind_(kind), opts_(std::move(opts)), name_(fullName(opts_)), labels_(std::move(labels)), buckets_(std::move(buckets)) {
    // A family without labels has exactly one series, shown from the start.
    if (labels_.empty()) series({});
}

// The key is the label values in label-name order; std::map nodes never move, so the returned
// reference stays valid when other series are added.
Family::Series& Family::series(std::initializer_list<std::string_view> values) {
    std::vector<std::string> key;
    key.reserve(labels_.size());
    for (std::string_view v : values) key.emplace_back(v);
    // Too few values are padded with empty strings, and extra values are dropped.
    key.resize(labels_.size());  // a wrong count is a programming error; never index out of range
    {
        std::shared_lock lock(mu_);
        auto it = series_.find(key);
        if (it != series_.end()) return *it->second;
    }
    // Another thread may have created the same series between releasing the shared lock and taking
    // the unique one, so the slot is checked again before one is made.
    std::unique_lock lock(mu_);
    auto& slot = series_[key];
    if (!slot) {
        slot = std::make_unique<Series>();
        if (kind_ == Kind::Histogram) {
            slot->buckets = std::make_unique<std::atomic<uint64_t>[]>(buckets_.size());
            // Each bucket count is set to zero explicitly before the series can be seen.
            for (size_t i = 0; i < buckets_.size(); ++i) slot->buckets[i].store(0);
        }
    }
    return *slot;
}

// Buckets are cumulative: with bounds {0.1, 1, 10, 100, 1000}, v = 5 increments the 10, 100 and
// 1000 buckets. Relaxed ordering means a concurrent render may see bucket, sum and count from
// slightly different moments.
void Family::observe(Series& s, double v) {
    for (size_t i = 0; i < buckets_.size(); ++i) {
        if (v <= buckets_[i]) s.buckets[i].fetch_add(1, std::memory_order_relaxed);
    }
    s.value.fetch_add(v, std::memory_order_relaxed);
    s.count.fetch_add(1, std::memory_order_relaxed);
}

void Family::render(std::string& out) const {
    // Indexed by Kind, so this list must stay in the order Counter, Gauge, Histogram.
    static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, escapeHelp(opts_.Help), name_,
                       kTypes[static_cast<int>(kind_)]);
    // The shared lock holds off the creation of new series while rendering. Series come out in the
    // map's lexicographic order of label values.
    std::shared_lock lock(mu_);
    for (const auto& [values, s] : series_) {
        auto labelText = [&](std::string_view extraName = {}, std::string_view extraValue = {}) {
            std::string l;
            for (size_t i = 0; i < labels_.size(); ++i) {
                if (!l.empty()) l += ',';
                l += fmt::format("{}=\"{}\"", labels_[i], escapeLabel(values[i]));
            }
            if (!extraName.empty()) {
                if (!l.empty()) l += ',';
                l += fmt::format("{}=\"{}\"", extraName, extraValue);
            }
            // A family without labels and without an extra label renders as a bare name, for
            // example "shadowsocks_keys 3".
            return l.empty() ? std::string() : "{" + l + "}";
        };
        if (kind_ != Kind::Histogram) {
            out += fmt::format("{}{} {}\n", name_, labelText(), formatValue(s->value.load()));
            continue;
        }
        for (size_t i = 0; i < buckets_.size(); ++i) {
            out += fmt::format("{}_bucket{} {}\n", name_, labelText("le", formatValue(buckets_[i])), s->buckets[i].load());
        }
        const uint64_t count = s->count.load();
        // Every observation falls at or below +Inf, so the +Inf bucket is always the total count.
        out += fmt::format("{}_bucket{} {}\n", name_, labelText("le", "+Inf"), count);
        out += fmt::format("{}_sum{} {}\n", name_, labelText(), formatValue(s->value.load()));
        out += fmt::format("{}_count{} {}\n", name_, labelText(), count);
    }
}

void CounterVec::Add(std::initializer_list<std::string_view> labelValues, double v) {
    // Written as a negated comparison so that NaN is rejected along with negative amounts.
    if (!(v >= 0)) return;
    series(labelValues).value.fetch_add(v, std::memory_order_relaxed);
}

double CounterVec::Value(std::initializer_list<std::string_view> labelValues) { return series(labelValues).value.load(); }

void GaugeVec::Set(std::initializer_list<std::string_view> labelValues, double v) { series(labelValues).value.store(v); }

double GaugeVec::Value(std::initializer_list<std::string_view> labelValues) { return series(labelValues).value.load(); }

void HistogramVec::Observe(std::initializer_list<std::string_view> labelValues, double v) { observe(series(labelValues), v); }

// Every name is checked before anything is inserted, so a failure leaves the registry unchanged.
// Names from this call are added to the list as they are checked, so two families with the same
// name in one call also fail.
Result<void> Registry::Register(std::initializer_list<std::shared_ptr<Family>> families) {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& f : families_) names.push_back(f->name());
    for (const auto& f : families) {
        if (std::find(names.begin(), names.end(), f->name()) != names.end()) {
            return fail(errorf("duplicate metrics collector registration attempted: {}", f->name()));
        }
        names.push_back(f->name());
    }
    families_.insert(families_.end(), families.begin(), families.end());
    return {};
}

std::string Registry::render() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : families_) f->render(out);
    return out;
}

Registry& DefaultRegistry() {
    // Allocated once and never destroyed, so the reference stays valid until the process ends,
    // including while other statics are being destroyed.
    static Registry* r = new Registry();
    return *r;
}

}  // namespace tarvex::metrics
