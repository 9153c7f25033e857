// Shared pieces of the config file parsers (formats_*.cpp); not for other callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvex::config::detail {

Result<nlohmann::json> parseToml(std::string_view text);
Result<nlohmann::json> parseYaml(std::string_view text);
Result<nlohmann::json> parseHcl(std::string_view text);
Result<nlohmann::json> parseProperties(std::string_view text);
Result<nlohmann::json> parseDotenv(std::string_view text);
Result<nlohmann::json> parseIni(std::string_view text);

// Library messages may quote pieces of the input: keep them short and printable.
std::string clipMessage(std::string_view msg);
// 1-based line of byte `offset`.
int lineAt(std::string_view text, size_t offset);
// Offset of the first byte that is not well-formed UTF-8, or npos.
size_t invalidUtf8At(std::string_view s);
void appendUtf8(std::string& out, uint32_t cp);
std::string_view stripBom(std::string_view text);
// Rejects YAML whose nesting or size is beyond the limits before the library sees it.
Result<void> checkYamlShape(std::string_view text, size_t maxValues);

}  // namespace tarvex::config::detail
