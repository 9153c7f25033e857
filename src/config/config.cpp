/*
 * Turns loose Settings values into a typed Config. Each key is read in a fixed order by decodeInt
 * or decodeText, which accept several JSON kinds and convert between them, and leave a field
 * untouched when its key is absent or null. unmarshalConfig runs that decoding, then checks the
 * required panel fields and fills defaults for the check interval and the geosite path and URL. It
 * ends by setting the log level through initLogger. speedLimitBytesPerSecond separately converts a
 * megabit setting to bytes per second.
 */
#include "config/config.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "config/settings.h"

namespace tarvex::config {
namespace {

// Decimal text with an optional sign and surrounding blanks; empty text is 0.
bool parseDecimal(std::string_view s, int64_t& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) {
        out = 0;
        return true;
    }
    // from_chars accepts a minus sign but not a plus, so a plus is dropped first: " +42 " gives
    // 42.
    if (s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    // The whole trimmed text must be consumed and the value must fit: "4x" fails, and so do
    // numbers beyond 64 bits.
    return ec == std::errc() && end == s.data() + s.size();
}

std::string_view kindName(const nlohmann::json& v) {
    if (v.is_array()) return "a list";
    if (v.is_object()) return "a group";
    return "a value of another kind";
}

Result<void> decodeInt(const Settings& s, std::string_view key, int64_t& field) {
    // A key that names a group with no value of its own is refused rather than treated as absent.
    if (s.isGroup(key) && s.get(key) == nullptr) return fail(errorf("decoding '{}': expected a number, got a group", key));
    const nlohmann::json* v = s.get(key);
    // An absent or null key keeps the field's current value.
    if (v == nullptr || v->is_null()) return {};
    if (v->is_number_integer()) {
        field = v->get<int64_t>();
        return {};
    }
    if (v->is_number_unsigned()) {
        // Small unsigned values arrive here as well; only real overflow is an error.
        uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return fail(errorf("decoding '{}': {} overflows a 64-bit integer", key, u));
        }
        field = static_cast<int64_t>(u);
        return {};
    }
    // Whole floats in range are accepted: 3.0 gives 3, while 3.5, 1e19 and NaN fail. The bounds
    // let -2^63 through and stop 2^63.
    if (v->is_number_float()) {
        double d = v->get<double>();
        // 2^63 as a double; anything at or above it, or not whole, does not fit.
        if (!std::isfinite(d) || d != std::trunc(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            return fail(errorf("decoding '{}': {} is not a 64-bit integer", key, goLiteral(*v)));
        }
        field = static_cast<int64_t>(d);
        return {};
    }
    if (v->is_boolean()) {
        field = v->get<bool>() ? 1 : 0;
        return {};
    }
    // Text is read as decimal, so "12" gives 12 and empty text gives 0.
    if (v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        if (!parseDecimal(text, field)) {
            return fail(errorf("decoding '{}': cannot parse {} as a 64-bit integer", key, goQuote(text)));
        }
        return {};
    }
    return fail(errorf("decoding '{}': expected a number, got {}", key, kindName(*v)));
}

// Never quotes the value: text settings include the panel key.
Result<void> decodeText(const Settings& s, std::string_view key, std::string& field) {
    if (s.isGroup(key) && s.get(key) == nullptr) return fail(errorf("decoding '{}': expected text, got a group", key));
    const nlohmann::json* v = s.get(key);
    if (v == nullptr || v->is_null()) return {};
    if (v->is_string()) {
        field = v->get<std::string>();
    } else if (v->is_number_integer()) {
        field = std::to_string(v->get<int64_t>());
    } else if (v->is_number_unsigned()) {
        field = std::to_string(v->get<uint64_t>());
    } else if (v->is_number_float()) {
        field = goLiteral(*v);
    } else if (v->is_boolean()) {
        // Booleans become "1" or "0", matching the 1 and 0 that decodeInt gives them.
        field = v->get<bool>() ? "1" : "0";
    } else {
        return fail(errorf("decoding '{}': expected text, got {}", key, kindName(*v)));
    }
    return {};
}

}  // namespace

Result<void> decodeConfig(const Settings& s, Config& c) {
    Result<void> r;
    // Stops at the first failing key. Fields decoded before that key have already been written to
    // c.
    if (!(r = decodeText(s, "panel_type", c.PanelType))) return r;
    if (!(r = decodeInt(s, "node_id", c.NodeID))) return r;
    if (!(r = decodeText(s, "webapi_url", c.WebApiUrl))) return r;
    if (!(r = decodeText(s, "webapi_key", c.WebApiKey))) return r;
    if (!(r = decodeInt(s, "check_interval", c.CheckInterval))) return r;
    if (!(r = decodeText(s, "log_level", c.LogLevel))) return r;
    if (!(r = decodeInt(s, "speed_limit", c.SpeedLimit))) return r;
    if (!(r = decodeText(s, "rule_url", c.RuleUrl))) return r;
    if (!(r = decodeText(s, "rule_mode", c.RuleMode))) return r;
    if (!(r = decodeText(s, "geosite_path", c.GeositePath))) return r;
    if (!(r = decodeText(s, "geosite_url", c.GeositeUrl))) return r;
    return {};
}

Result<void> unmarshalConfig(const Settings& settings, Config& config) {
    if (auto r = decodeConfig(settings, config); !r) return r;
    if (config.WebApiUrl.empty()) return fail(Error("webapi_url must be set"));
    if (config.WebApiKey.empty()) return fail(Error("webapi_key must be set"));
    if (config.NodeID < 0) return fail(Error("node_id must be greater or equal than 0"));
    // A missing, zero or negative interval falls back to 60.
    if (config.CheckInterval < 1) config.CheckInterval = 60;
    // A config file that leaves them out still gets a working geosite refresh.
    if (config.GeositePath.empty()) config.GeositePath = kDefaultGeositePath;
    if (config.GeositeUrl.empty()) config.GeositeUrl = kDefaultGeositeUrl;
    // Called last, so a bad log_level is reported only after every other check has passed.
    return initLogger(config);
}

Result<void> initLogger(Config& config) {
    auto level = log::parseLevel(config.LogLevel);
    if (!level) return fail(Error("invalid log_level"));
    config.LoggingLevel = *level;
    // The output format and colour are fixed process-wide by the logger itself.
    return {};
}

int64_t speedLimitBytesPerSecond(int64_t megabits) {
    // Widened so that an absurd setting saturates instead of wrapping into a wrong limit.
    __int128 bytes = static_cast<__int128>(megabits) * 1000000 / 8;
    if (bytes > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (bytes < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(bytes);
}

}  // namespace tarvex::config
