// The records exchanged with a V2board panel, written in their panel key order and read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "panel/json_fields.h"

namespace tarvex::panel::v2board::webapi {

// The envelope of every reply; Data stays unparsed until an operation decodes it.
struct ResponseStruct {
    std::int64_t ReturnCode = 0;    // ret
    std::optional<JsonValue> Data;  // data: absent when the reply has none, a JSON null when it says null
    std::string Message;            // msg
    std::string Message2;           // message
};

// One user of the node.
struct User {
    std::int64_t ID = 0;  // id
    std::int64_t Port = 0;  // port
    std::string Cipher;     // cipher
    std::string Secret;     // secret (the Shadowsocks password: never shown)
};

// One user's traffic since the last report.
struct UserTraffic {
    std::string UserID;         // user_id, the decimal id as a JSON string
    std::int64_t Upload = 0;    // u
    std::int64_t Download = 0;  // d
};

// Each record as a JSON object with its keys in record order.
Json ToJson(const User& r);
Json ToJson(const UserTraffic& r);

// Strict readers: keys without regard to case, wrong JSON types fail; null gives an empty record.
Result<ResponseStruct> DecodeResponse(const JsonValue& value);
Result<User> DecodeUser(const JsonValue& value);
// An array of users in the panel's order; null gives an empty list.
Result<std::vector<User>> DecodeUsers(const JsonValue& value);

}  // namespace tarvex::panel::v2board::webapi
