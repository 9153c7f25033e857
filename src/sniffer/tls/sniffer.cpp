#include "sniffer/tls/sniffer.h"

namespace tarvex::sniffer::tls {
namespace {

constexpr size_t kRecordHeader = 5;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kMajorVersion = 3;

}  // namespace

SniffAnswer Sniff(std::span<const uint8_t> data) {
    if (data.size() < kRecordHeader) return fail(ErrUndecided);
    // The minor version is not checked: clients put various values in the first record.
    if (data[0] != kHandshake || data[1] != kMajorVersion) return fail(ErrNotTLSHeader);
    const size_t length = static_cast<size_t>(data[3]) << 8 | data[4];
    if (data.size() < kRecordHeader + length) return fail(ErrUndecided);

    auto h = std::make_shared<SniffHeader>();
    if (Result<void> hello = ReadClientHello(data.subspan(kRecordHeader, length), *h); !hello) {
        return fail(hello.error());
    }
    return h;
}

}  // namespace tarvex::sniffer::tls
