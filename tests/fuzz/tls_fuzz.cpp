#include <vector>

#include "defined_answers.h"
#include "entry.h"

TARVEX_FUZZ_ENTRY(fuzzTLS) {
    const std::vector<uint8_t> in(data, data + size);
    TARVEX_FUZZ_CHECK(tarvex::sniffer::fuzz::definedTLS(tarvex::sniffer::tls::Sniff(in), in));
    // The body walk alone as well, without the record header's length in front of it.
    tarvex::sniffer::tls::SniffHeader h;
    tarvex::Result<void> body = tarvex::sniffer::tls::ReadClientHello(in, h);
    TARVEX_FUZZ_CHECK(body || body.error() == tarvex::sniffer::ErrUndecided ||
                      body.error() == tarvex::sniffer::tls::ErrNotTLSHeader ||
                      body.error() == tarvex::sniffer::tls::ErrNotClientHello);
    TARVEX_FUZZ_CHECK(body || h.domain.empty());
    return 0;
}
