/*
 * Gathers host figures for the panel: disk and memory use, load average, the default interface's
 * byte counters and process uptime. Readers of raw text hand it to a separate parser that works on
 * a string. Disk and traffic failures become fallback values such as "NAN", "0%" or a default
 * struct. Load and memory failures return an error instead.
 */
#include "panel/proxypanel/host_probes.h"

#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "panel/proxypanel/command.h"

namespace tarvex::panel::proxypanel {
namespace {

// Set during static initialisation, so UptimeSeconds counts from the start of the process, not
// from host boot.
const auto kStarted = std::chrono::steady_clock::now();

// A fixed command: no outside input ever reaches the shell.
constexpr const char* kTrafficCommand =
    "ifconfig `ip -o -4 route show to default | awk '{ print $NF }'` | grep bytes";
constexpr std::chrono::milliseconds kTrafficTimeout{10000};
constexpr std::size_t kTrafficMaxOutput = 64 * 1024;
constexpr std::size_t kProcFileMax = 1 << 20;

Result<std::string> readSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errorf("open {}: cannot read", path));
    std::string text;
    char buf[4096];
    // read fails on the last partial chunk, but gcount still holds its bytes, so they are appended
    // before the loop ends; anything above 1 MiB fails.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (text.size() > kProcFileMax) return fail(errorf("read {}: too large", path));
    }
    return text;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

DiskStats DiskUsage(const std::string& path) {
    struct statfs fs {};
    // A failed statfs gives a default DiskStats rather than an error.
    if (::statfs(path.c_str(), &fs) != 0) return {};
    const auto bsize = static_cast<std::uint64_t>(fs.f_bsize);
    DiskStats d;
    d.total = static_cast<std::uint64_t>(fs.f_blocks) * bsize;
    // Used counts every block that is not free, including blocks reserved for root; available is
    // what unprivileged users may still write.
    d.used = static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * bsize;
    d.free = static_cast<std::uint64_t>(fs.f_bfree) * bsize;
    d.available = static_cast<std::uint64_t>(fs.f_bavail) * bsize;
    return d;
}

std::string GetDiskUsagePercentage() {
    DiskStats d = DiskUsage("/");
    return PercentOf(d.used, d.total);
}

ServerTraffic ParseServerTraffic(std::string_view output) {
    static const RE2 kParenthesised(R"(\((.*?)\))");
    re2::StringPiece input(output.data(), output.size());
    std::string inner;
    std::vector<std::string> found;
    while (found.size() < 3 && RE2::FindAndConsume(&input, kParenthesised, &inner)) found.push_back(inner);
    if (found.size() != 2) return {"NAN", "NAN"};
    return {found[0], found[1]};
}

ServerTraffic GetServerTraffic() {
    auto run = RunCommand({"bash", "-c", kTrafficCommand}, kTrafficTimeout, kTrafficMaxOutput);
    // A run that fails to start, times out or exits non-zero reports "NAN" for both figures.
    if (!run || run->exitStatus != 0) return {"NAN", "NAN"};
    return ParseServerTraffic(run->output);
}

Result<double> ParseLoadAverage(std::string_view text) {
    text = trim(text);
    size_t end = text.find_first_of(" \t\n");
    std::string_view first = text.substr(0, end);
    double value = 0;
    auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
    // Only the first field counts: "0.52 0.58 0.59 1/123 4567" gives 0.52. Negative, infinite or
    // NaN values, and trailing junk within that field, fail.
    if (first.empty() || ec != std::errc() || ptr != first.data() + first.size() || !std::isfinite(value) || value < 0) {
        return fail(Error("cannot parse /proc/loadavg"));
    }
    return value;
}

Result<double> LoadAverage() {
    if (auto text = readSmallFile("/proc/loadavg")) {
        if (auto value = ParseLoadAverage(*text)) return value;
    }
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return fail(Error("sysinfo failed and /proc/loadavg is unreadable"));
    // sysinfo gives fixed-point loads: with SI_LOAD_SHIFT at 16, a raw 98304 divided by 65536 is
    // 1.5.
    return static_cast<double>(info.loads[0]) / static_cast<double>(1u << SI_LOAD_SHIFT);
}

Result<MemoryStats> ParseMemInfo(std::string_view text) {
    std::optional<std::uint64_t> total, available, free, buffers, cached;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view rest = trim(line.substr(colon + 1));
        std::uint64_t kb = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
        // from_chars stops at the " kB" suffix. Lines whose value does not start with a digit are
        // skipped, and a key seen twice keeps its last value.
        if (ec != std::errc()) continue;
        // Values are in kB; saturate rather than wrap on absurd figures.
        std::uint64_t bytes = kb > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max() : kb * 1024;
        if (key == "MemTotal") total = bytes;
        else if (key == "MemAvailable") available = bytes;
        else if (key == "MemFree") free = bytes;
        else if (key == "Buffers") buffers = bytes;
        else if (key == "Cached") cached = bytes;
    }
    if (!total) return fail(Error("no MemTotal in /proc/meminfo"));
    auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    MemoryStats m;
    m.total = *total;
    if (available) {
        // MemTotal 8000 kB and MemAvailable 3000 kB give 5,120,000 bytes used.
        m.used = minus(*total, *available);
    } else {
        // Without MemAvailable, each missing figure counts as 0 and every subtraction is floored
        // at 0.
        m.used = minus(minus(minus(*total, free.value_or(0)), buffers.value_or(0)), cached.value_or(0));
    }
    return m;
}

Result<MemoryStats> MemoryUsage() {
    auto text = readSmallFile("/proc/meminfo");
    if (!text) return fail(text.error());
    return ParseMemInfo(*text);
}

std::string FormatPercent(double value) {
    // Written negated so that NaN, which fails every comparison, gives "0%" along with negative
    // values. Larger values are truncated, so 42.9 gives "42%".
    if (!(value >= 0)) return "0%";
    // The literal rounds to 2^64, the first double too large to convert to uint64_t, so such
    // values print the maximum instead.
    if (value >= 18446744073709551615.0) return fmt::format("{}%", std::numeric_limits<std::uint64_t>::max());
    return fmt::format("{}%", static_cast<std::uint64_t>(value));
}

std::string PercentOf(std::uint64_t part, std::uint64_t whole) {
    // 250 of 1000 gives "25%"; an empty whole gives "0%" instead of dividing by zero.
    if (whole == 0) return "0%";
    return FormatPercent(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

std::uint64_t UptimeSeconds() {
    auto up = std::chrono::steady_clock::now() - kStarted;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

}  // namespace tarvex::panel::proxypanel
