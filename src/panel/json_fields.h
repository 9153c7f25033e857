// Strict reading and compact writing of the panels' JSON records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvex::panel {

// Records are written with their keys in record order.
using Json = nlohmann::ordered_json;
// Documents read from a panel: a sorted map, so that a reply with very many keys costs
// O(n log n) to parse and not O(n²) as an insertion-ordered object would.
using JsonValue = nlohmann::json;

// The reader's error for a missing document (an empty body or absent data).
inline constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// An integer carried as a JSON string that holds its decimal digits ("8388").
struct StringInt {
    std::int64_t* target;
};

// One field of a record: its key and where its value goes.
struct JsonField {
    std::string_view key;
    std::variant<std::int64_t*, std::string*, StringInt, std::optional<JsonValue>*> target;
};

// Parses a whole document; nesting deeper than a fixed bound is refused before parsing.
Result<JsonValue> ParseJson(std::string_view text);

// Fills `fields` from a JSON object: keys matched without regard to case (the last match wins),
// unknown keys ignored, null leaves a field as it is; a value of the wrong JSON type fails.
// A null document leaves every field as it is; any other non-object fails.
Result<void> ReadObject(const JsonValue& value, std::string_view record, std::span<const JsonField> fields);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string DumpCompact(const Json& value);

// Indented JSON text (two spaces per level); invalid UTF-8 in strings becomes U+FFFD.
std::string DumpIndented(const Json& value);

// A short name of the value's JSON type for messages ("number", "string", …).
std::string_view JsonKind(const JsonValue& value);

}  // namespace tarvex::panel
