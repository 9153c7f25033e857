/*
 * Loads configuration files into a flat map of lower-case dotted keys, answers lookups through an
 * alias table, and renders the whole set as a dump of quoted literals. readFile picks the parser
 * by extension, reads the file under a size cap and hands the text to fromText, which flattens the
 * parsed tree into values_. Aliases live in aliases_ and are applied by resolve, which get and
 * isGroup use; allSettings rebuilds nested objects from values_ and adds one entry per alias.
 * dumpSettings masks the panel key and formats each entry with goLiteral, goQuote and goFloat.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "config/formats.h"

namespace tarvex::config {
namespace {

constexpr std::array<std::string_view, 11> kTypes = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                      "prop", "hcl",  "dotenv", "env", "ini"};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Recurses into objects only, so arrays and scalars are stored whole under their joined key (e.g.
// {"Db":{"Host":"x"}} gives "db.host"). An empty object adds no key at all, and keys that differ
// only by case collapse into one, the one iterated last winning.
void flatten(const nlohmann::json& node, const std::string& prefix,
             std::map<std::string, nlohmann::json, std::less<>>& out) {
    for (auto it = node.begin(); it != node.end(); ++it) {
        std::string key = prefix.empty() ? lower(it.key()) : prefix + "." + lower(it.key());
        if (it->is_object()) {
            flatten(*it, key, out);
        } else {
            out[key] = *it;
        }
    }
}

std::string errnoText(int err) { return std::strerror(err); }

// Returns the whole text of a regular file of at most kMaxConfigFileSize bytes, or an error naming
// the path; the descriptor is closed by Closer on every return path.
Result<std::string> readBounded(const std::string& path) {
    // O_NONBLOCK keeps open from blocking on a FIFO or device, which the file-type checks then
    // refuse.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errorf("open {}: {}", path, errnoText(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errorf("stat {}: {}", path, errnoText(errno)));
    if (S_ISDIR(st.st_mode)) return fail(errorf("read {}: is a directory", path));
    if (!S_ISREG(st.st_mode)) return fail(errorf("read {}: not a regular file", path));
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) {
        return fail(errorf("read {}: file is larger than {} bytes", path, kMaxConfigFileSize));
    }
    // Presized from fstat but only a hint: the loop grows it when more arrives and the final
    // resize trims it when less does.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // The file may grow while being read: stop at the cap whatever happens.
    std::array<char, 4096> chunk{};
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errorf("read {}: {}", path, errnoText(errno)));
        }
        if (n == 0) break;
        // The cap is checked against bytes actually read, so a file that reported 10 bytes but
        // grows past the limit during the read still fails.
        if (got + static_cast<size_t>(n) > kMaxConfigFileSize) {
            return fail(errorf("read {}: file is larger than {} bytes", path, kMaxConfigFileSize));
        }
        if (got + static_cast<size_t>(n) > text.size()) text.resize(got + static_cast<size_t>(n));
        std::memcpy(text.data() + got, chunk.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or length 0 when invalid.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    size_t len = 0;
    char32_t r = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; r = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; r = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; r = b0 & 0x07; min = 0x10000; }
    else return {0, 0};
    if (i + len > s.size()) return {0, 0};
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        r = (r << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past 0x10FFFF and the
    // surrogate range D800–DFFF.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, len};
}

// False for the control ranges below 0x20 and 0x80–0x9F, for 0x7F, and for the code points FEFF,
// FFFD, 2028 and 2029; those are escaped by goQuote instead of copied.
bool printable(char32_t r) {
    return r >= 0x20 && r != 0x7F && !(r >= 0x80 && r < 0xA0) && r != 0xFEFF && r != 0xFFFD && !(r >= 0x2028 && r <= 0x2029);
}

// Uses the shortest round-trip digits: scientific when the decimal exponent is below -4 or at
// least 6, fixed otherwise. 1234567.0 gives "1.234567e+06" (exponent 6, kept), 0.5 gives "5e-01"
// (exponent -1), so it is redone in fixed as "0.5".
std::string goFloat(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
    size_t e = sci.find('e');
    int exp = 0;
    // The '+' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 6) return std::string(sci);
    auto [fend, fec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), fend);
}

// Replaces the value of any key equal to "webapi_key", ignoring case, at any depth of nested
// objects; values inside arrays are not searched.
void maskSecrets(nlohmann::json& node) {
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (lower(it.key()) == "webapi_key") {
            *it = std::string(kSecretMask);
        } else {
            maskSecrets(*it);
        }
    }
}

}  // namespace

// Exact, case-sensitive match, so "JSON" and an empty type are refused.
bool isSupportedConfigType(std::string_view type) {
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// The type is the text after the last dot of the base name: "/etc/app/run.toml" gives "toml",
// ".env" gives "env", and "conf.d/settings" gives an empty type and fails before the file is
// opened.
Result<Settings> Settings::readFile(const std::string& path) {
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    std::string_view type = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (!isSupportedConfigType(type)) return fail(errorf("Unsupported Config Type {}", goQuote(type)));
    auto text = readBounded(path);
    if (!text) return fail(text.error());
    return fromText(type, *text);
}

Result<Settings> Settings::fromText(std::string_view type, std::string_view text) {
    if (!isSupportedConfigType(type)) return fail(errorf("Unsupported Config Type {}", goQuote(type)));
    auto tree = parseConfigText(type, text);
    if (!tree) return fail(wrap("While parsing config", tree.error()));
    Settings s;
    // Keys of other sections are dropped; the section name is matched without case, and its keys
    // land under the prefix "default".
    if (type == "ini") {
        // Only the lines before any section header (the section "DEFAULT") are read.
        for (auto it = tree->begin(); it != tree->end(); ++it) {
            if (lower(it.key()) == "default" && it->is_object()) flatten(*it, "default", s.values_);
        }
    } else {
        flatten(*tree, "", s.values_);
    }
    return s;
}

// Keys are only lower-cased, not split, so a flag named "a.b" is stored as the flat key "a.b"; two
// names differing only by case leave the later one in map order.
Settings Settings::fromFlags(const std::map<std::string, nlohmann::json>& values) {
    Settings s;
    for (const auto& [k, v] : values) s.values_[lower(k)] = v;
    return s;
}

std::vector<std::string> Settings::allKeys() const {
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    for (const auto& [k, v] : values_) keys.push_back(k);
    return keys;
}

// Iterates a copy of the keys; for "default.port" it registers "port" pointing to it. Because
// resolve consults aliases before values, the alias then hides any top-level value also named
// "port".
void Settings::aliasDefaultKeys() {
    for (const std::string& key : allKeys()) {
        // The length check is already implied by starts_with; substr(8) drops exactly "default.".
        if (key.size() >= 8 && key.starts_with("default.")) registerAlias(key.substr(8), key);
    }
}

void Settings::registerAlias(std::string_view alias, std::string_view key) {
    std::string a = lower(alias);
    std::string k = lower(key);
    // A self-alias is skipped since it would only make resolve spin; registering an existing alias
    // again replaces its target.
    if (a == k) return;
    aliases_[a] = k;
}

// With a→b→a the loop stops after eight hops and returns whichever name it reached; a chain longer
// than eight is likewise cut short.
std::string Settings::resolve(std::string_view key) const {
    std::string k = lower(key);
    // Follow at most a few hops so an alias loop cannot hang.
    for (int hops = 0; hops < 8; ++hops) {
        auto it = aliases_.find(k);
        if (it == aliases_.end()) break;
        k = it->second;
    }
    return k;
}

const nlohmann::json* Settings::get(std::string_view key) const {
    auto it = values_.find(resolve(key));
    return it == values_.end() ? nullptr : &it->second;
}

// lower_bound finds the first key not less than "db."; it is a group only if that key starts with
// "db.", so "db2" or a scalar "db" alone do not count.
bool Settings::isGroup(std::string_view key) const {
    std::string prefix = resolve(key) + ".";
    auto it = values_.lower_bound(prefix);
    return it != values_.end() && it->first.starts_with(prefix);
}

// Keys are visited in sorted order, so a scalar "a" comes before "a.b" and is then replaced by an
// object by the loop below.
std::map<std::string, nlohmann::json> Settings::allSettings() const {
    std::map<std::string, nlohmann::json> out;
    for (const auto& [key, value] : values_) {
        auto dot = key.find('.');
        if (dot == std::string::npos) {
            out[key] = value;
            continue;
        }
        // Rebuild the group as a nested object.
        nlohmann::json* node = &out[key.substr(0, dot)];
        std::string_view rest = std::string_view(key).substr(dot + 1);
        for (;;) {
            if (!node->is_object()) *node = nlohmann::json::object();
            auto next = rest.find('.');
            if (next == std::string_view::npos) {
                (*node)[std::string(rest)] = value;
                break;
            }
            node = &(*node)[std::string(rest.substr(0, next))];
            rest.remove_prefix(next + 1);
        }
    }
    // Each alias is added at top level with the value its target holds, overwriting any same-named
    // entry; an alias of a group gets nothing, because get finds only single values.
    for (const auto& [alias, key] : aliases_) {
        if (const nlohmann::json* v = get(alias)) out[alias] = *v;
    }
    return out;
}

// Works on a copy, so the settings are unchanged; values under "default" still show through their
// aliases.
std::string dumpSettings(const Settings& settings) {
    std::map<std::string, nlohmann::json> all = settings.allSettings();
    all.erase("default");
    std::string out = "Run with config:\n";
    for (auto& [key, value] : all) {
        // A top-level key is replaced whole, whatever its type; elsewhere only nested occurrences
        // are masked.
        if (key == "webapi_key") {
            value = std::string(kSecretMask);
        } else {
            maskSecrets(value);
        }
        out += fmt::format("{}={}\n", key, goLiteral(value));
    }
    out += '\n';
    return out;
}

// Valid UTF-8 is copied when printable; each byte of an invalid sequence becomes \xNN on its own,
// so "a\xffb" yields "a\xffb" with the escape spelled out.
std::string goQuote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        auto [r, len] = decodeRune(text, i);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(r)) {
                    out.append(text.substr(i, len));
                } else if (r < 0x80) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
                } else if (r < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// Null and any type not listed render as "<nil>"; object members appear in the json object's own
// iteration order.
std::string goLiteral(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: return goQuote(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return goFloat(value.get<double>());
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::array: {
            std::string out = "[]interface {}{";
            for (size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out += ", ";
                out += goLiteral(value[i]);
            }
            return out + "}";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "map[string]interface {}{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += goQuote(it.key()) + ":" + goLiteral(*it);
            }
            return out + "}";
        }
        default: return "<nil>";
    }
}

}  // namespace tarvex::config
