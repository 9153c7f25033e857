/*
 * Converts the panel records to and from JSON. ToJson writes each record's fields under the
 * panel's keys in a fixed order, nesting rule objects inside NodeRules. Each decoder builds a
 * field table that pairs a key with a pointer to the record's member and hands it to ReadObject,
 * which fills the record or fails; lists fail on the first bad element. The node config's port
 * travels as a JSON string in both directions.
 */
#include "panel/proxypanel/webapi/records.h"

namespace tarvex::panel::proxypanel::webapi {

Json ToJson(const NodeConfig& r) {
    Json j = Json::object();
    j["id"] = r.ID;
    j["method"] = r.Method;
    j["protocol"] = r.Protocol;
    j["obfs"] = r.Obfs;
    j["obfs_param"] = r.ObfsParam;
    j["is_udp"] = r.IsUDP;
    j["speed_limit"] = r.SpeedLimit;
    j["client_limit"] = r.ClientLimit;
    j["single"] = r.Single;
    // Port goes out as a string, e.g. 8388 becomes "8388", mirroring StringInt on input, so the
    // text syncNodeConfig compares matches the panel's shape.
    j["port"] = std::to_string(r.Port);
    j["passwd"] = r.Password;
    j["push_port"] = r.PushPort;
    return j;
}

Json ToJson(const User& r) {
    Json j = Json::object();
    // The user's uid is a JSON number here, while UserTraffic below sends its uid as a string.
    j["uid"] = r.ID;
    j["port"] = r.Port;
    j["passwd"] = r.Password;
    j["method"] = r.Method;
    j["protocol"] = r.Protocol;
    j["obfs"] = r.Obfs;
    j["obfs_param"] = r.ObfsParam;
    j["speed_limit"] = r.SpeedLimit;
    j["enable"] = r.Enable;
    return j;
}

Json ToJson(const Rule& r) {
    Json j = Json::object();
    j["id"] = r.ID;
    j["type"] = r.Type;
    j["pattern"] = r.Pattern;
    return j;
}

Json ToJson(const NodeRules& r) {
    Json j = Json::object();
    j["mode"] = r.Mode;
    Json rules = Json::array();
    for (const Rule& rule : r.Rules) rules.push_back(ToJson(rule));
    j["rules"] = std::move(rules);
    return j;
}

Json ToJson(const UserTraffic& r) {
    Json j = Json::object();
    j["uid"] = r.UserID;
    j["upload"] = r.Upload;
    j["download"] = r.Download;
    return j;
}

Json ToJson(const UserOnline& r) {
    Json j = Json::object();
    j["uid"] = r.UserID;
    // IPs is already one string joined with ",", so ip is a string, not an array.
    j["ip"] = r.IPs;
    return j;
}

Json ToJson(const TriggerRuleBody& r) {
    Json j = Json::object();
    j["uid"] = r.UserID;
    j["rule_id"] = r.RuleID;
    j["reason"] = r.Reason;
    return j;
}

Json ToJson(const ReportNodeStatusBody& r) {
    Json j = Json::object();
    j["cpu"] = r.CPU;
    j["mem"] = r.Mem;
    j["net"] = r.Net;
    j["disk"] = r.Disk;
    j["uptime"] = r.Uptime;
    return j;
}

Result<ResponseStruct> DecodeResponse(const JsonValue& value) {
    ResponseStruct r;
    // The name "responseStruct" only labels errors from ReadObject; data stays raw JSON for the
    // operation to decode.
    const JsonField fields[] = {
        {"status", &r.Status}, {"code", &r.Code}, {"data", &r.Data}, {"message", &r.Message}};
    if (auto ok = ReadObject(value, "responseStruct", fields); !ok) return fail(ok.error());
    return r;
}

Result<NodeConfig> DecodeNodeConfig(const JsonValue& value) {
    NodeConfig r;
    const JsonField fields[] = {
        {"id", &r.ID},
        {"method", &r.Method},
        {"protocol", &r.Protocol},
        {"obfs", &r.Obfs},
        {"obfs_param", &r.ObfsParam},
        {"is_udp", &r.IsUDP},
        {"speed_limit", &r.SpeedLimit},
        {"client_limit", &r.ClientLimit},
        {"single", &r.Single},
        {"port", StringInt{&r.Port}},
        {"passwd", &r.Password},
        {"push_port", &r.PushPort},
    };
    if (auto ok = ReadObject(value, "NodeConfig", fields); !ok) return fail(ok.error());
    return r;
}

Result<User> DecodeUser(const JsonValue& value) {
    User r;
    const JsonField fields[] = {
        {"uid", &r.ID},
        {"port", &r.Port},
        {"passwd", &r.Password},
        {"method", &r.Method},
        {"protocol", &r.Protocol},
        {"obfs", &r.Obfs},
        {"obfs_param", &r.ObfsParam},
        {"speed_limit", &r.SpeedLimit},
        {"enable", &r.Enable},
    };
    if (auto ok = ReadObject(value, "User", fields); !ok) return fail(ok.error());
    return r;
}

Result<std::vector<User>> DecodeUsers(const JsonValue& value) {
    std::vector<User> users;
    // A JSON null gives an empty list, so "data": null means no users, whereas a reply without
    // data fails earlier in FetchUsers.
    if (value.is_null()) return users;
    if (!value.is_array()) return fail(errorf("json: cannot decode {} into []User", JsonKind(value)));
    users.reserve(value.size());
    for (const JsonValue& element : value) {
        auto user = DecodeUser(element);
        // One bad user fails the whole list; none are returned.
        if (!user) return fail(user.error());
        users.push_back(std::move(*user));
    }
    return users;
}

Result<NodeRules> DecodeNodeRules(const JsonValue& value) {
    NodeRules r;
    // rules is read as raw JSON so that absent or null can be told apart from an array before each
    // element is decoded.
    std::optional<JsonValue> rules;
    const JsonField fields[] = {{"mode", &r.Mode}, {"rules", &rules}};
    if (auto ok = ReadObject(value, "NodeRules", fields); !ok) return fail(ok.error());
    // Absent or null rules give an empty list with Mode still set.
    if (!rules || rules->is_null()) return r;
    if (!rules->is_array()) return fail(errorf("json: cannot decode {} into NodeRules.rules (want an array)", JsonKind(*rules)));
    r.Rules.reserve(rules->size());
    for (const JsonValue& element : *rules) {
        Rule rule;
        // Each element gets its own table pointing at a fresh Rule, so no values carry over
        // between rules.
        const JsonField ruleFields[] = {{"id", &rule.ID}, {"type", &rule.Type}, {"pattern", &rule.Pattern}};
        if (auto ok = ReadObject(element, "Rule", ruleFields); !ok) return fail(ok.error());
        r.Rules.push_back(std::move(rule));
    }
    return r;
}

}  // namespace tarvex::panel::proxypanel::webapi
