// Parsers for the configuration file types. Each turns the whole text of one file into a JSON
// tree (an object; nested objects are groups of settings) or a clear error.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvex::config {

// Deepest nesting of groups and lists any parser accepts; deeper input is an error, never a crash.
inline constexpr int kMaxNesting = 64;

// Parses `text` as a file of type `type` ("json", "toml", "yaml", "yml", "properties", "props",
// "prop", "hcl", "dotenv", "env", "ini"). The caller has checked that `type` is one of these.
Result<nlohmann::json> parseConfigText(std::string_view type, std::string_view text);

}  // namespace tarvex::config
