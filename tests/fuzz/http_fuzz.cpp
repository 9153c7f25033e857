#include <vector>

#include "defined_answers.h"
#include "entry.h"

TARVEX_FUZZ_ENTRY(fuzzHTTP) {
    // An exact-size copy, so that the address sanitizer sees any read past the end.
    const std::vector<uint8_t> in(data, data + size);
    TARVEX_FUZZ_CHECK(tarvex::sniffer::fuzz::definedHTTP(tarvex::sniffer::http::Sniff(in)));
    return 0;
}
