// A small metric registry in the Prometheus data model: labelled counters, gauges and histograms,
// safe for concurrent updates, with a renderer of the text exposition format.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvex::metrics {

// Name parts of a family; the full name joins the non-empty parts with "_".
struct Opts {
    std::string Namespace;
    std::string Subsystem;
    std::string Name;
    std::string Help;
};

std::string fullName(const Opts& opts);

enum class Kind { Counter, Gauge, Histogram };

// One family: a metric name with its label names and one series per set of label values.
class Family {
public:
    Family(Kind kind, Opts opts, std::vector<std::string> labels, std::vector<double> buckets = {});
    virtual ~Family() = default;

    const std::string& name() const { return name_; }
    Kind kind() const { return kind_; }
    // Appends the family in the text exposition format.
    void render(std::string& out) const;

protected:
    // One series: a value (counter, gauge) or the bucket counts, sum and count (histogram).
    struct Series {
        std::atomic<double> value{0};
        std::unique_ptr<std::atomic<uint64_t>[]> buckets;
        std::atomic<uint64_t> count{0};
    };
    // The series for these label values, made on first use. The pointer stays valid for the
    // life of the family. The number of values must match the label names.
    Series& series(std::initializer_list<std::string_view> values);
    void observe(Series& s, double v);

private:
    Kind kind_;
    Opts opts_;
    std::string name_;
    std::vector<std::string> labels_;
    std::vector<double> buckets_;
    mutable std::shared_mutex mu_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>, std::less<>> series_;
};

class CounterVec : public Family {
public:
    CounterVec(Opts opts, std::vector<std::string> labels) : Family(Kind::Counter, std::move(opts), std::move(labels)) {}
    // Negative amounts are ignored: a counter only goes up.
    void Add(std::initializer_list<std::string_view> labelValues, double v);
    void Inc(std::initializer_list<std::string_view> labelValues) { Add(labelValues, 1); }
    double Value(std::initializer_list<std::string_view> labelValues);
};

class GaugeVec : public Family {
public:
    GaugeVec(Opts opts, std::vector<std::string> labels) : Family(Kind::Gauge, std::move(opts), std::move(labels)) {}
    void Set(std::initializer_list<std::string_view> labelValues, double v);
    double Value(std::initializer_list<std::string_view> labelValues);
};

class HistogramVec : public Family {
public:
    HistogramVec(Opts opts, std::vector<std::string> labels, std::vector<double> buckets)
        : Family(Kind::Histogram, std::move(opts), std::move(labels), std::move(buckets)) {}
    void Observe(std::initializer_list<std::string_view> labelValues, double v);
};

// Holds families by name; a name can be registered once.
class Registry {
public:
    // Registers all families or none; fails on a name already taken (also twice within the call).
    Result<void> Register(std::initializer_list<std::shared_ptr<Family>> families);
    // Every family in the text exposition format, in registration order.
    std::string render() const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Family>> families_;
};

// The process's default registry.
Registry& DefaultRegistry();

}  // namespace tarvex::metrics
