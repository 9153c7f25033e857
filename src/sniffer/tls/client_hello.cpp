// The ClientHello walk: past the fixed fields, the session ID, the cipher suites and the compression
// methods, through the extensions to the server name. Every length is checked against what is left.
#include "sniffer/tls/sniffer.h"

namespace tarvex::sniffer::tls {
namespace {

constexpr size_t kFixedPart = 38;  // type, length, version, random
constexpr size_t kMinBody = 42;
constexpr size_t kMaxSessionID = 32;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostName = 0;

uint16_t be16(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// A host name entry in the server-name extension's list: success once one is found.
Result<bool> readServerName(std::span<const uint8_t> ext, SniffHeader& h) {
    if (ext.size() < 2) return fail(ErrNotClientHello);
    if (be16(ext) != ext.size() - 2) return fail(ErrNotClientHello);
    std::span<const uint8_t> list = ext.subspan(2);
    while (!list.empty()) {
        if (list.size() < 3) return fail(ErrNotClientHello);
        const uint8_t nameType = list[0];
        const size_t nameLength = be16(list.subspan(1));
        list = list.subspan(3);
        if (nameLength > list.size()) return fail(ErrNotClientHello);
        if (nameType == kHostName) {
            std::string_view name(reinterpret_cast<const char*>(list.data()), nameLength);
            if (name.ends_with('.')) return fail(ErrNotClientHello);
            h.domain.assign(name);
            return true;
        }
        list = list.subspan(nameLength);
    }
    return false;
}

}  // namespace

Result<void> ReadClientHello(std::span<const uint8_t> data, SniffHeader& h) {
    if (data.size() < kMinBody) return fail(ErrUndecided);

    const size_t sessionID = data[kFixedPart];
    if (sessionID > kMaxSessionID || data.size() < kFixedPart + 1 + sessionID) return fail(ErrUndecided);
    data = data.subspan(kFixedPart + 1 + sessionID);

    if (data.size() < 2) return fail(ErrUndecided);
    const size_t cipherSuites = be16(data);
    if (cipherSuites % 2 == 1 || data.size() < 2 + cipherSuites) return fail(ErrNotClientHello);
    data = data.subspan(2 + cipherSuites);

    if (data.empty()) return fail(ErrUndecided);
    const size_t compression = data[0];
    if (data.size() < 1 + compression) return fail(ErrUndecided);
    data = data.subspan(1 + compression);

    if (data.size() < 2) return fail(ErrNotClientHello);
    const size_t extensions = be16(data);
    data = data.subspan(2);
    if (extensions != data.size()) return fail(ErrNotClientHello);

    while (!data.empty()) {
        if (data.size() < 4) return fail(ErrNotClientHello);
        const uint16_t type = be16(data);
        const size_t length = be16(data.subspan(2));
        data = data.subspan(4);
        if (length > data.size()) return fail(ErrNotClientHello);
        if (type == kServerNameExtension) {
            Result<bool> found = readServerName(data.first(length), h);
            if (!found) return fail(found.error());
            if (*found) return {};
            // A server-name extension without a host name is passed over like any other.
        }
        data = data.subspan(length);
    }
    return fail(ErrNotTLSHeader);
}

}  // namespace tarvex::sniffer::tls
