// Long-option command-line flags: "--name value" or "--name=value"; positional arguments ignored.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::config {

enum class FlagType { Text, Int, Int64, Bool };

struct FlagSpec {
    std::string_view name;
    FlagType type;
    std::string_view help;
    nlohmann::json defaultValue;
};

// The node's flags, in the order of the usage listing.
std::span<const FlagSpec> nodeFlags();

struct FlagParse {
    enum class Outcome { Ok, Help, Error };
    Outcome outcome = Outcome::Ok;
    std::string error;                         // for Outcome::Error
    std::map<std::string, nlohmann::json> values;  // every flag: its given value or its default
    std::set<std::string> given;               // flags named on the command line
};

// Parses `args` (without the program name) against `specs`.
FlagParse parseFlags(std::span<const FlagSpec> specs, std::span<const std::string_view> args);

// The usage listing: each flag with its type, help text and default.
std::string usage(std::string_view program, std::span<const FlagSpec> specs);

}  // namespace tarvex::config
