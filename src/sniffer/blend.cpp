/*
 * Each call runs the remaining candidates over the same bytes, so later calls with more data ask
 * fewer sniffers.
 */
#include "sniffer/blend.h"

#include "sniffer/unknown.h"

namespace tarvex::sniffer {

SniffAnswer BlendSniffer::Sniff(std::span<const uint8_t> data) {
    size_t kept = 0;
    for (Sniffer* candidate : candidates_) {
        SniffAnswer answer = candidate->Sniff(data);
        if (answer) {
            if (*answer) return answer;
            continue;  // neither result nor error: no use asking again
        }
        // Compacts in place, since kept never passes the loop index; any other error drops the
        // candidate.
        if (answer.error() == ErrUndecided) candidates_[kept++] = candidate;
    }
    candidates_.resize(kept);
    if (kept == 0) return unknown::Instance();
    return fail(ErrUndecided);
}

}  // namespace tarvex::sniffer
