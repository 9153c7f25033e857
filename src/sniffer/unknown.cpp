/*
 * Makes the shared unknown result once, on first call, and returns that pointer.
 */
#include "sniffer/unknown.h"

namespace tarvex::sniffer::unknown {

const std::shared_ptr<SniffedResult>& Instance() {
    static const std::shared_ptr<SniffedResult> instance = std::make_shared<sniffHeader>();
    return instance;
}

}  // namespace tarvex::sniffer::unknown
