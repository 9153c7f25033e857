/*
 * Recognises an HTTP/1.x request by its leading method, then scans its header lines for Host. It
 * answers undecided until a Host value has been parsed. Names are matched ASCII
 * case-insensitively. The host is lower-cased and given port 80 when it names none.
 */
#include "sniffer/http/sniffer.h"

#include <array>
#include <optional>
#include <string_view>

#include "sniffer/http/host.h"

namespace tarvex::sniffer::http {
namespace {

// The order matters: checking stops as undecided at the first method longer than the data.
constexpr std::array<std::string_view, 8> kMethods = {"get", "post", "head", "put", "delete", "options", "connect", "trace"};

// Only ASCII A–Z are folded; other bytes, non-ASCII included, stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void lowerInPlace(std::string& s) {
    for (char& c : s) c = lower(c);
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<void> beginWithHTTPMethod(std::span<const uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    for (std::string_view method : kMethods) {
        // Only a prefix is compared, so "getaway" passes. "XYZW" fails get, post, head and put,
        // then is undecided at delete; only 7 or more unmatched bytes give ErrNotHTTPMethod.
        if (text.size() >= method.size() && equalFold(text.substr(0, method.size()), method)) return {};
        // A longer method could still match once more bytes arrive.
        if (text.size() < method.size()) return fail(ErrUndecided);
    }
    return fail(ErrNotHTTPMethod);
}

SniffAnswer Sniff(std::span<const uint8_t> data) {
    if (Result<void> method = beginWithHTTPMethod(data); !method) return fail(method.error());

    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    // The request line is skipped; without a line feed there is no header line yet.
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return fail(ErrUndecided);
    rest.remove_prefix(lf + 1);

    std::optional<std::string> host;
    for (;;) {
        // Every line-feed-separated piece is a line, the last (maybe unfinished) one included.
        lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        if (line.empty()) break;  // the end of the head (a bare "\r" is not empty)
        const size_t colon = line.find(':');
        // Lines without a colon are skipped, and a later Host header replaces an earlier one.
        if (colon != std::string_view::npos && equalFold(line.substr(0, colon), "host")) {
            std::string value(trim(line.substr(colon + 1)));
            lowerInPlace(value);
            // A parse error ends the sniff with that error, not undecided, e.g. "Host: a:b:c"
            // fails with ErrTooManyColons.
            Result<std::string> parsed = ParseHost(value, 80);
            if (!parsed) return fail(parsed.error());
            host = std::move(*parsed);
        }
        // A piece with no line feed after it is the last one, so the scan stops after it.
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    if (host && !host->empty()) return std::make_shared<SniffHeader>(std::move(*host));
    return fail(ErrUndecided);
}

}  // namespace tarvex::sniffer::http
