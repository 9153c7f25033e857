/*
 * Turns a rules text into audit matchers and fetches that text. Bytes are decoded as UTF-8 by
 * hand, so trimming can drop Unicode spaces from both ends while leaving invalid bytes in place.
 * ParseRuleLines then splits and classifies the lines, and ToAuditRule maps each type to a
 * matcher, with geosite rules going through a caller-supplied category lookup. ToAuditRules
 * numbers the lines that convert. FileGetContents picks between an HTTP GET and a bounded local
 * read by the location's prefix.
 */
#include "panel/v2board/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/logger.h"
#include "panel/http_client.h"

namespace tarvex::panel::v2board {
namespace {

namespace audit = metrics::audit_rule;

const log::Logger& driverLog() {
    static const log::Logger l("v2board");
    return l;
}

// Above the largest code point 0x10FFFF, so it can never equal a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point starting at s[i] and its length in bytes; kInvalid with length 1 for a byte that
// does not start a valid, shortest-form UTF-8 sequence.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t n = 0;
    char32_t cp = 0, min = 0;
    // Lead bytes 0xC0, 0xC1 and those above 0xF4 are refused here, since they could only start
    // overlong or out-of-range sequences. For example, E2 80 83 builds 0x02, then 0x80, then
    // 0x2003, which is a 3-byte space.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return {kInvalid, 1};
    // A sequence cut off by the end of s is invalid, so nothing past the view is read.
    if (i + n > s.size()) return {kInvalid, 1};
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The min check rejects overlong 3- and 4-byte forms, and UTF-16 surrogates are refused
    // because they are not characters.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, n};
}

// The code point that ends s and its length; kInvalid with length 1 when the last bytes are not
// one valid sequence.
std::pair<char32_t, std::size_t> decodeLast(std::string_view s) {
    const std::size_t end = s.size();
    // Walks back over up to three continuation bytes to the nearest lead byte. For a text ending
    // E3 80 80 it skips two bytes and decodes U+3000 at n=3. A lead whose sequence does not end
    // exactly at the end of s stops the search.
    for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
        const std::size_t start = end - n;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;  // a continuation byte
        auto [cp, len] = decodeAt(s, start);
        if (cp != kInvalid && len == n) return {cp, n};
        break;
    }
    return {kInvalid, 1};
}

std::string_view trimWhere(std::string_view s, bool (*strip)(char32_t)) {
    while (!s.empty()) {
        auto [cp, len] = decodeAt(s, 0);
        // An invalid byte stops trimming on that side, so such bytes and everything inside them
        // are kept.
        if (cp == kInvalid || !strip(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        auto [cp, len] = decodeLast(s);
        if (cp == kInvalid || !strip(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool isIdeographicSpace(char32_t c) { return c == 0x3000; }

std::string upperAscii(std::string_view s) {
    std::string out(s);
    // Only a-z change; the bytes of multi-byte characters are 0x80 or more and pass through
    // unchanged.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return out;
}

// substr clamps to s's length, so a shorter s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<std::string> readLocalFile(const std::string& path, std::size_t maxBytes) {
    // c_str would end the path at the first NUL and open a different file.
    if (path.find('\0') != std::string::npos) return fail(errorf("open {}: invalid argument", path));
    // O_NONBLOCK keeps the open of a FIFO that has no writer from hanging before the regular-file
    // check below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
    struct Closer {
        int fd;
        // Closes the descriptor on every return path, both success and error.
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errorf("read {}: {}", path, std::strerror(errno)));
    // Only plain files: a FIFO or device could block the start-up or never end.
    if (!S_ISREG(st.st_mode)) return fail(errorf("read {}: not a regular file", path));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return fail(errorf("read {}: {}", path, std::strerror(errno)));
        }
        if (n == 0) return text;
        // Written as a subtraction so it cannot overflow, since text.size() never exceeds maxBytes
        // here. A file of exactly maxBytes is accepted; one byte more is refused.
        if (static_cast<std::size_t>(n) > maxBytes - text.size()) {
            return fail(errorf("read {}: the file holds more than {} bytes", path, maxBytes));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string_view TrimRuleLine(std::string_view line) {
    return trimWhere(trimWhere(line, isSpace), isIdeographicSpace);
}

RuleLines ParseRuleLines(std::string_view text) {
    RuleLines out;
    // Counts every line, skipped ones included, so TruncatedAtLine is the line's real place in the
    // text.
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A final "\n" leaves text empty, so no extra empty line is produced after it.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Measured before trimming, on the line without its "\r".
        if (line.size() >= kMaxRuleLineBytes) {
            out.Truncated = true;
            out.TruncatedAtLine = number;
            break;
        }
        line = TrimRuleLine(line);
        if (line.empty() || line.front() == '#') continue;
        RuleLine r;
        r.Line = std::string(line);
        // Splits at the first colon: "regexp:a:b" gives type "regexp" and pattern "a:b". Neither
        // part is trimmed, so "domain :x" has type "domain " and is later dropped as unknown.
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            r.Type = std::string(line.substr(0, colon));
            r.Pattern = std::string(line.substr(colon + 1));
        } else {
            r.Type = "contains";
            r.Pattern = r.Line;
        }
        out.Lines.push_back(std::move(r));
    }
    return out;
}

std::shared_ptr<const audit::Matcher> ToAuditRule(const RuleLine& line, const CategoryLookup& geosite) {
    const log::Logger& logger = driverLog();
    const std::string& type = line.Type;
    std::shared_ptr<const audit::Matcher> matcher;
    // These are what the log shows: "regexp" is shown as "reg", and a geosite name is shown in
    // upper case.
    std::string shownType = type;
    std::string shownPattern = line.Pattern;
    // "ip" and "domain" rules both get a DomainMatcher on the pattern.
    if (type == "ip" || type == "domain") {
        matcher = std::make_shared<audit::DomainMatcher>(line.Pattern);
    } else if (type == "reg" || type == "regexp") {
        auto reg = audit::RegMatcher::New(line.Pattern);
        if (!reg) {
            logger.error("skipped rule > invalid regexp: {}", line.Pattern);
            return nullptr;
        }
        matcher = *reg;
        shownType = "reg";
    } else if (type == "full") {
        matcher = std::make_shared<audit::FullMatcher>(line.Pattern);
    } else if (type == "geosite") {
        // Category names are looked up in upper case, so "geosite:cn" asks for "CN".
        shownPattern = upperAscii(line.Pattern);
        std::optional<std::vector<audit::DomainEntry>> entries;
        // With no lookup function, the category counts as missing.
        if (geosite) entries = geosite(shownPattern);
        if (!entries || entries->empty()) {
            logger.error("skipped rule > invalid geosite: {}", shownPattern);
            return nullptr;
        }
        auto list = audit::DomainListMatcher::Build(*entries);
        if (!list) {
            logger.error("skipped rule > invalid geosite: {}", shownPattern);
            return nullptr;
        }
        matcher = std::make_shared<audit::GeoSiteMatcher>(*list);
    } else if (type == "contains") {
        matcher = std::make_shared<audit::StrMatcher>(line.Pattern);
    } else if (type == "protocol") {
        matcher = std::make_shared<audit::ProtocolMatcher>(line.Pattern);
    } else {
        // Unknown types are dropped without a log line.
        return nullptr;
    }
    logger.debug("add new rule type={} pattern={}", shownType, shownPattern);
    return matcher;
}

AuditRules ToAuditRules(const std::vector<RuleLine>& lines, const CategoryLookup& geosite) {
    AuditRules out;
    for (const RuleLine& line : lines) {
        std::shared_ptr<const audit::Matcher> matcher = ToAuditRule(line, geosite);
        if (!matcher) continue;
        // The ID is the number of rules kept so far. For the lines domain:a, bogus:x and full:b,
        // the IDs are 0 and 1, and RawRules holds "domain:a" and "full:b" at those positions.
        out.Rules.push_back(audit::Rule{static_cast<int64_t>(out.Rules.size()), std::move(matcher)});
        out.RawRules.push_back(line.Line);
    }
    return out;
}

bool NeedsGeoSite(const std::vector<RuleLine>& lines) {
    // An exact, case-sensitive comparison with the parsed type.
    return std::any_of(lines.begin(), lines.end(), [](const RuleLine& l) { return l.Type == "geosite"; });
}

Result<std::string> FileGetContents(const std::string& location, std::size_t maxBytes) {
    if (startsWith(location, "http://") || startsWith(location, "https://")) {
        HttpOptions options;
        options.maxBodyBytes = maxBytes;
        HttpClient client(options);
        auto reply = client.Get(location);
        if (!reply) return fail(reply.error());
        return std::move(reply->body);
    }
    if (startsWith(location, "file://")) return readLocalFile(location.substr(7), maxBytes);
    return readLocalFile(location, maxBytes);
}

}  // namespace tarvex::panel::v2board
