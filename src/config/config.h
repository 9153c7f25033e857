// The node's settings record and the steps that turn raw settings into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "log/logger.h"

namespace tarvex::config {

class Settings;

// Where the geosite file lives and the mirror it is refreshed from, unless configured otherwise.
inline constexpr std::string_view kDefaultGeositePath = "/etc/tvx/geosite.dat";
inline constexpr std::string_view kDefaultGeositeUrl =
    "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat";

// The node's settings. Made once at start; drivers keep a reference and only read it afterwards.
struct Config {
    std::string PanelType;   // panel_type
    int64_t NodeID = 0;      // node_id
    std::string WebApiUrl;   // webapi_url
    std::string WebApiKey;   // webapi_key (secret: never logged or printed)
    int64_t CheckInterval = 0;  // check_interval, seconds
    std::string LogLevel;    // log_level
    int64_t SpeedLimit = 0;  // speed_limit: Mbps as configured, bytes per second after start-up
    std::string RuleUrl;     // rule_url
    std::string RuleMode;    // rule_mode
    std::string GeositePath;  // geosite_path; empty means kDefaultGeositePath
    std::string GeositeUrl;   // geosite_url; empty means kDefaultGeositeUrl
    log::Level LoggingLevel = log::Level::Warning;  // parsed from LogLevel by initLogger
};

// Decodes the settings into `config` by key (text converted to numbers for numeric keys).
Result<void> decodeConfig(const Settings& settings, Config& config);

// Decodes, validates (first failure wins) and, when valid, sets up the logger.
Result<void> unmarshalConfig(const Settings& settings, Config& config);

// Parses LogLevel into LoggingLevel and sets up the logger's output.
Result<void> initLogger(Config& config);

// Megabits per second to bytes per second, truncating toward zero.
int64_t speedLimitBytesPerSecond(int64_t megabits);

}  // namespace tarvex::config
