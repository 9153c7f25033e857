/*
 * Fuzzes ParseHost with default port 80 on raw bytes, and aborts when definedParseHost rejects its
 * answer.
 */
#include <string>

#include "defined_answers.h"
#include "entry.h"

TARVEX_FUZZ_ENTRY(fuzzParseHost) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    TARVEX_FUZZ_CHECK(tarvex::sniffer::fuzz::definedParseHost(raw, tarvex::sniffer::http::ParseHost(raw, 80)));
    return 0;
}
