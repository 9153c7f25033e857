// The records exchanged with a ProxyPanel panel, written in their panel key order and read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "panel/json_fields.h"

namespace tarvex::panel::proxypanel::webapi {

// The envelope of every reply; Data stays unparsed until an operation decodes it.
struct ResponseStruct {
    std::string Status;         // status
    std::int64_t Code = 0;      // code (read, not used)
    std::optional<JsonValue> Data;   // data: absent when the reply has none, a JSON null when it says null
    std::string Message;        // message
};

// The node's settings.
struct NodeConfig {
    std::int64_t ID = 0;           // id
    std::string Method;            // method
    std::string Protocol;          // protocol
    std::string Obfs;              // obfs
    std::string ObfsParam;         // obfs_param
    std::int64_t IsUDP = 0;        // is_udp
    std::int64_t SpeedLimit = 0;   // speed_limit
    std::int64_t ClientLimit = 0;  // client_limit
    std::int64_t Single = 0;       // single
    std::int64_t Port = 0;         // port: a JSON string holding the number
    std::string Password;          // passwd
    std::int64_t PushPort = 0;     // push_port
};

// One user of the node.
struct User {
    std::int64_t ID = 0;          // uid
    std::int64_t Port = 0;        // port
    std::string Password;         // passwd (secret)
    std::string Method;           // method
    std::string Protocol;         // protocol
    std::string Obfs;             // obfs
    std::string ObfsParam;        // obfs_param
    std::int64_t SpeedLimit = 0;  // speed_limit, bytes per second
    std::int64_t Enable = 0;      // enable
};

// One audit rule.
struct Rule {
    std::int64_t ID = 0;  // id
    std::string Type;     // type
    std::string Pattern;  // pattern
};

// The node's audit rules and how they apply.
struct NodeRules {
    std::string Mode;         // mode
    std::vector<Rule> Rules;  // rules
};

// One user's traffic since the last report.
struct UserTraffic {
    std::string UserID;         // uid, sent as a JSON string
    std::int64_t Upload = 0;    // upload
    std::int64_t Download = 0;  // download
};

// One user's current client addresses.
struct UserOnline {
    std::string UserID;  // uid
    std::string IPs;     // ip: addresses joined with ","
};

// A report of one rule hit.
struct TriggerRuleBody {
    std::int64_t UserID = 0;  // uid
    std::int64_t RuleID = 0;  // rule_id
    std::string Reason;       // reason
};

// The host's status figures.
struct ReportNodeStatusBody {
    std::string CPU;            // cpu
    std::string Mem;            // mem
    std::string Net;            // net
    std::string Disk;           // disk
    std::uint64_t Uptime = 0;   // uptime, seconds
};

// Each record as a JSON object with its keys in record order.
Json ToJson(const NodeConfig& r);
Json ToJson(const User& r);
Json ToJson(const Rule& r);
Json ToJson(const NodeRules& r);
Json ToJson(const UserTraffic& r);
Json ToJson(const UserOnline& r);
Json ToJson(const TriggerRuleBody& r);
Json ToJson(const ReportNodeStatusBody& r);

// Strict readers: keys without regard to case, wrong JSON types fail; null gives an empty record.
Result<ResponseStruct> DecodeResponse(const JsonValue& value);
Result<NodeConfig> DecodeNodeConfig(const JsonValue& value);
Result<User> DecodeUser(const JsonValue& value);
Result<std::vector<User>> DecodeUsers(const JsonValue& value);
Result<NodeRules> DecodeNodeRules(const JsonValue& value);

}  // namespace tarvex::panel::proxypanel::webapi
