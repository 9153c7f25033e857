/*
 * Feeds each fuzz input to the BitTorrent sniffer and checks its answer is allowed.
 */
#include <vector>

#include "defined_answers.h"
#include "entry.h"

TARVEX_FUZZ_ENTRY(fuzzBitTorrent) {
    const std::vector<uint8_t> in(data, data + size);
    TARVEX_FUZZ_CHECK(tarvex::sniffer::fuzz::definedBitTorrent(tarvex::sniffer::bittorrent::Sniff(in)));
    return 0;
}
