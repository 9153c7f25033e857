// The result for a stream that no sniffer recognised.
#pragma once

#include <memory>
#include <string>

#include "sniffer/sniffer.h"

namespace tarvex::sniffer::unknown {

// Protocol "unknown", no domain. It has no fields, so one instance serves every stream.
class sniffHeader final : public SniffedResult {
public:
    std::string Domain() const override { return {}; }
    std::string Protocol() const override { return "unknown"; }
};

// The one shared instance.
const std::shared_ptr<SniffedResult>& Instance();

}  // namespace tarvex::sniffer::unknown
