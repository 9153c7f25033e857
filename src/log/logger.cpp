/*
 * Filters messages by level, per module or by a shared default, and writes timestamped, optionally
 * coloured lines to one replaceable sink. Levels are ordered by index, most severe first, and a
 * message passes when its index is at most the level in force. Per-module levels live in heap
 * atomics that are never removed, so each Logger keeps a pointer to its own and reads it without
 * locking. Formatting and writing happen under one mutex that also guards the sink.
 */
#include "log/logger.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace tarvex::log {
namespace {

constexpr std::array<std::string_view, 6> kNames = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
// ANSI colour per level; INFO has none.
constexpr std::array<std::string_view, 6> kColours = {"\x1b[35m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "", "\x1b[36m"};
constexpr std::string_view kReset = "\x1b[0m";
// Stored in a module's level to mean it uses defaultLevel.
constexpr int kFollowDefault = -1;

struct StderrSink final : Sink {
    void write(std::string_view line) override {
        // One write per line keeps lines from different threads whole.
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            // An error or zero-byte write drops the rest of the line rather than retrying.
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
};

struct State {
    std::mutex mu;  // guards the module table and the sink
    std::map<std::string, std::unique_ptr<std::atomic<int>>, std::less<>> modules;
    // Until start-up sets the configured level: the flag's default.
    std::atomic<int> defaultLevel{static_cast<int>(Level::Warning)};
    StderrSink stderrSink;
    Sink* sink = &stderrSink;
    bool colour = ::isatty(STDERR_FILENO) == 1;
};

State& state() {
    static State* s = new State();  // never destroyed: logging may happen during exit
    return *s;
}

// Creates the entry at the default marker on first use; the returned pointer stays valid because
// each atomic has its own allocation.
std::atomic<int>* moduleLevel(std::string_view module) {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.modules.find(module);
    if (it == s.modules.end()) {
        it = s.modules.emplace(std::string(module), std::make_unique<std::atomic<int>>(kFollowDefault)).first;
    }
    return it->second.get();
}

}  // namespace

std::string_view levelName(Level level) { return kNames[static_cast<int>(level)]; }

// Matches whole names ignoring ASCII case: "warning" gives Warning, "warn" gives nullopt.
std::optional<Level> parseLevel(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        const std::string_view n = kNames[i];
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t j = 0; j < n.size() && same; ++j) {
            char c = name[j];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = c == n[j];
        }
        if (same) return static_cast<Level>(i);
    }
    return std::nullopt;
}

void setLevel(Level level, std::string_view module) {
    if (module.empty()) {
        state().defaultLevel.store(static_cast<int>(level), std::memory_order_relaxed);
    } else {
        moduleLevel(module)->store(static_cast<int>(level), std::memory_order_relaxed);
    }
}

// Only the pointer is stored, so the sink must outlive its use; nullptr restores stderr and
// rechecks whether it is a terminal for colour.
void setSink(Sink* sink, bool colour) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.sink = sink != nullptr ? sink : &s.stderrSink;
    s.colour = sink != nullptr ? colour : ::isatty(STDERR_FILENO) == 1;
}

// The tag is the first four letters of the level, e.g. "[WARN MM-DD hh:mm:ss] message" in local
// time, with no year.
std::string formatLine(Level level, std::string_view message, bool colour) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const int idx = static_cast<int>(level);
    const std::string_view colourOn = colour ? kColours[idx] : std::string_view{};
    const std::string_view colourOff = colour ? kReset : std::string_view{};
    return fmt::format("{}[{} {:02}-{:02} {:02}:{:02}:{:02}]{} {}", colourOn, kNames[idx].substr(0, 4), tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, colourOff, message);
}

Logger::Logger(std::string_view module) : level_(module.empty() ? nullptr : moduleLevel(module)) {}

// With a module at Warning (index 2), an Info message (index 4) fails 4 <= 2 and is dropped.
bool Logger::enabled(Level level) const noexcept {
    int own = level_ != nullptr ? level_->load(std::memory_order_relaxed) : kFollowDefault;
    int inForce = own != kFollowDefault ? own : state().defaultLevel.load(std::memory_order_relaxed);
    return static_cast<int>(level) <= inForce;
}

// Formatting under the lock keeps the colour choice and the sink consistent when setSink runs
// concurrently.
void Logger::emit(Level level, std::string_view message) const {
    State& s = state();
    std::lock_guard lock(s.mu);
    std::string line = formatLine(level, message, s.colour);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    s.sink->write(line);
}

// _Exit runs no destructors and flushes no stdio buffers, so stdout is flushed by hand first.
void Logger::exitFatal() {
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace tarvex::log
