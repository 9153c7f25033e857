// Leveled logger with named modules. Lines go to standard error as
// "[LEVL MM-DD hh:mm:ss] message", the bracket coloured by level when standard error is a terminal.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvex::log {

// Levels in the order of their numbers: a line is written when its level is at most the level in force.
enum class Level : int { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// The upper-case name of a level ("CRITICAL" … "DEBUG").
std::string_view levelName(Level level);

// Parses a level name without regard to case.
std::optional<Level> parseLevel(std::string_view name);

// Sets the level of one module; the default module "" sets the level that every module without a
// level of its own follows.
void setLevel(Level level, std::string_view module = "");

// Where lines go; tests capture them. `colour` says whether to colour the bracket.
struct Sink {
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
};
// Replaces the output (nullptr restores standard error). Not thread-safe against logging in flight.
void setSink(Sink* sink, bool colour);

// Formats one line exactly as written, without the trailing newline logic. Exposed for tests.
std::string formatLine(Level level, std::string_view message, bool colour);

// A named module. Cheap to copy; all state is process-wide.
class Logger {
public:
    explicit Logger(std::string_view module);

    bool enabled(Level level) const noexcept;

    // Arguments are only formatted when the level is enabled.
    template <typename... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!enabled(level)) return;
        emit(level, fmt::format(format, std::forward<Args>(args)...));
    }

    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Critical, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Error, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Warning, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void notice(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Notice, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Info, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const { log(Level::Debug, f, std::forward<Args>(a)...); }

    // Logs at CRITICAL and ends the process with status 1; nothing else is torn down.
    template <typename... Args>
    [[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... a) const {
        emit(Level::Critical, fmt::format(f, std::forward<Args>(a)...));
        exitFatal();
    }

    void emit(Level level, std::string_view message) const;

private:
    [[noreturn]] static void exitFatal();
    std::atomic<int>* level_;  // this module's own level, or -1 to follow the default module
};

// The modules of the node.
inline const Logger& mainLog() { static const Logger l(""); return l; }

}  // namespace tarvex::log
