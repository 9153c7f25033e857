/*
 * Parses JSON text into a JsonValue under a nesting bound, and decodes flat objects into fields
 * the caller supplies. ParseJson rejects blank text and input nested too deep before the parser
 * runs, and turns parser exceptions into errors. ReadObject walks the object's members and matches
 * each to a JsonField by exact key, then by case-insensitive key. It writes through the field's
 * typed target with readInt, readStringInt or a plain copy.
 */
#include "panel/json_fields.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tarvex::panel {
namespace {

// Panels send flat records; anything this deep is hostile or broken.
constexpr int kMaxDepth = 64;

// Used only after an exact key match has failed.
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Counts bracket nesting outside strings, so that no parser sees a document too deep to handle.
bool nestingWithin(std::string_view text, int limit) {
    // Example: [{"a":"[["}] reaches depth 2, because brackets inside a string are not counted and
    // an escaped quote does not end the string.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The check fires on the opening bracket that passes the limit, so 64 nested levels
            // pass and 65 fail.
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

Error typeError(const JsonValue& v, std::string_view record, std::string_view key, std::string_view want) {
    return errorf("json: cannot decode {} into {}.{} (want {})", JsonKind(v), record, key, want);
}

// Unsigned values above INT64_MAX, such as 2^63, are refused rather than wrapped; any fractional
// number, even 1.0, is a type error.
Result<std::int64_t> readInt(const JsonValue& v, std::string_view record, std::string_view key) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(errorf("json: number out of range for {}.{}", record, key));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(typeError(v, record, key, "an integer"));
}

// A JSON integer literal: optional minus, no leading zeros, no fraction or exponent.
Result<std::int64_t> readStringInt(const JsonValue& v, std::string_view record, std::string_view key) {
    if (!v.is_string()) return fail(typeError(v, record, key, "a string holding an integer"));
    const std::string& s = v.get_ref<const std::string&>();
    std::string_view digits = s;
    // Example: "-12", "0" and "-0" pass, while "012", "+5", "-" and "1e3" fail the literal check.
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    bool literal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                   !(digits.size() > 1 && digits.front() == '0');
    std::int64_t out = 0;
    if (literal) {
        // from_chars parses the whole string, minus sign included; "9223372036854775808" gives
        // result_out_of_range and its own error.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec == std::errc::result_out_of_range) return fail(errorf("json: number out of range for {}.{}", record, key));
        literal = ec == std::errc() && end == s.data() + s.size();
    }
    if (!literal) return fail(errorf("json: invalid integer in string for {}.{}", record, key));
    return out;
}

}  // namespace

// Signed and unsigned integers both show as "number", so an error reads the same whatever the
// value's sign.
std::string_view JsonKind(const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::null: return "null";
        case JsonValue::value_t::boolean: return "bool";
        case JsonValue::value_t::string: return "string";
        case JsonValue::value_t::array: return "array";
        case JsonValue::value_t::object: return "object";
        case JsonValue::value_t::number_integer:
        case JsonValue::value_t::number_unsigned: return "number";
        case JsonValue::value_t::number_float: return "fractional number";
        default: return "value";
    }
}

// Empty or whitespace-only text yields the kEndOfInput error, which is distinct from any parse
// error.
Result<JsonValue> ParseJson(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
        return fail(Error(std::string(kEndOfInput)));
    }
    if (!nestingWithin(text, kMaxDepth)) return fail(errorf("json: nesting deeper than {} levels", kMaxDepth));
    try {
        return JsonValue::parse(text);
    } catch (const JsonValue::exception& e) {
        return fail(errorf("json: {}", e.what()));
    }
}

Result<void> ReadObject(const JsonValue& value, std::string_view record, std::span<const JsonField> fields) {
    // A null record decodes as nothing and leaves every target unchanged.
    if (value.is_null()) return {};
    if (!value.is_object()) return fail(errorf("json: cannot decode {} into {}", JsonKind(value), record));
    for (const auto& item : value.items()) {
        const std::string& key = item.key();
        const JsonValue& v = item.value();
        // Exact keys win; with fields "id" and "ID", a member "Id" goes to whichever comes first
        // in fields.
        auto field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.key == key; });
        if (field == fields.end()) {
            field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return equalNoCase(f.key, key); });
        }
        if (field == fields.end()) continue;
        // null leaves a plain field as it is; a raw field keeps it, since "data": null means no data.
        if (v.is_null() && !std::holds_alternative<std::optional<JsonValue>*>(field->target)) continue;
        Result<void> r = std::visit(
            [&](auto target) -> Result<void> {
                using T = decltype(target);
                if constexpr (std::is_same_v<T, std::int64_t*>) {
                    auto n = readInt(v, record, field->key);
                    if (!n) return fail(n.error());
                    *target = *n;
                } else if constexpr (std::is_same_v<T, std::string*>) {
                    if (!v.is_string()) return fail(typeError(v, record, field->key, "a string"));
                    *target = v.template get<std::string>();
                } else if constexpr (std::is_same_v<T, StringInt>) {
                    auto n = readStringInt(v, record, field->key);
                    if (!n) return fail(n.error());
                    *target.target = *n;
                } else {
                    *target = v;
                }
                return {};
            },
            field->target);
        // The first failing member stops decoding; targets written by earlier members keep their
        // new values.
        if (!r) return r;
    }
    return {};
}

// An indent of -1 gives a single line and 2 gives two spaces per level; invalid UTF-8 is replaced
// by U+FFFD instead of throwing, and non-ASCII is written as it is.
std::string DumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace tarvex::panel
