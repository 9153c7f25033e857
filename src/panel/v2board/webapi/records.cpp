/*
 * Converts panel records to JSON and back. ToJson writes users and traffic rows, while the
 * decoders read the reply envelope and the user list through ReadObject's field tables.
 */
#include "panel/v2board/webapi/records.h"

namespace tarvex::panel::v2board::webapi {

Json ToJson(const User& r) {
    Json j = Json::object();
    j["id"] = r.ID;
    j["port"] = r.Port;
    j["cipher"] = r.Cipher;
    j["secret"] = r.Secret;
    return j;
}

Json ToJson(const UserTraffic& r) {
    Json j = Json::object();
    j["user_id"] = r.UserID;
    j["u"] = r.Upload;
    j["d"] = r.Download;
    return j;
}

Result<ResponseStruct> DecodeResponse(const JsonValue& value) {
    ResponseStruct r;
    // "msg" and "message" go to separate fields; ReadEnvelope treats a non-empty "message" as the
    // panel's error.
    const JsonField fields[] = {
        {"ret", &r.ReturnCode}, {"data", &r.Data}, {"msg", &r.Message}, {"message", &r.Message2}};
    if (auto ok = ReadObject(value, "responseStruct", fields); !ok) return fail(ok.error());
    return r;
}

Result<User> DecodeUser(const JsonValue& value) {
    User r;
    const JsonField fields[] = {{"id", &r.ID}, {"port", &r.Port}, {"cipher", &r.Cipher}, {"secret", &r.Secret}};
    if (auto ok = ReadObject(value, "User", fields); !ok) return fail(ok.error());
    return r;
}

Result<std::vector<User>> DecodeUsers(const JsonValue& value) {
    std::vector<User> users;
    // A JSON null is read as an empty list, not an error.
    if (value.is_null()) return users;
    if (!value.is_array()) return fail(errorf("json: cannot decode {} into []User", JsonKind(value)));
    users.reserve(value.size());
    for (const JsonValue& element : value) {
        auto user = DecodeUser(element);
        // One bad element fails the whole list, so no partial list is returned.
        if (!user) return fail(user.error());
        users.push_back(std::move(*user));
    }
    return users;
}

}  // namespace tarvex::panel::v2board::webapi
