// Raw settings from one configuration file or from the flags: case-folded dotted keys, aliases,
// and the settings dump.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvex::config {

// Largest configuration file read; anything bigger is refused before parsing.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// The file types accepted, by the text after the last dot of the file's name.
bool isSupportedConfigType(std::string_view type);

class Settings {
public:
    // Reads one file. Fails with "Unsupported Config Type %q" for other extensions.
    static Result<Settings> readFile(const std::string& path);
    // Parses the text of a file of the given type.
    static Result<Settings> fromText(std::string_view type, std::string_view text);
    // Every flag with its given value or its default.
    static Settings fromFlags(const std::map<std::string, nlohmann::json>& values);

    // Every key holding a value, lower-case, nested keys joined by dots.
    std::vector<std::string> allKeys() const;
    // Registers, for every key "default.X", the alias X.
    void aliasDefaultKeys();
    // Makes `alias` another name of `key` (both compared without case).
    void registerAlias(std::string_view alias, std::string_view key);
    // The value under `key` (or the key it is an alias of), or nullptr.
    const nlohmann::json* get(std::string_view key) const;
    // True when `key` names a group of settings rather than a single value.
    bool isGroup(std::string_view key) const;
    // The top-level settings by key, aliases included, groups as objects.
    std::map<std::string, nlohmann::json> allSettings() const;

private:
    std::string resolve(std::string_view key) const;

    std::map<std::string, nlohmann::json, std::less<>> values_;
    std::map<std::string, std::string, std::less<>> aliases_;
};

// "Run with config:", one "key=literal" line per top-level setting but the group "default",
// then an empty line. The panel key is masked wherever it appears.
std::string dumpSettings(const Settings& settings);

// Literal forms of the settings dump: quoted text with escapes, bare numbers and booleans.
std::string goLiteral(const nlohmann::json& value);
// Double-quoted text with backslash escapes.
std::string goQuote(std::string_view text);

// The mask shown in place of the panel key.
inline constexpr std::string_view kSecretMask = "******";

}  // namespace tarvex::config
