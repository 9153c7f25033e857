// The V2board node's audit rules: the rules text (one rule per line), its source, and the
// conversion of each line into an audit rule.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "panel/metrics/audit_rule/auditor.h"
#include "panel/metrics/audit_rule/domain_list.h"

namespace tarvex::panel::v2board {

// A line of this many bytes or more (its line end not counted) ends the reading of a rules text.
inline constexpr std::size_t kMaxRuleLineBytes = 64 * 1024;
// The most a rules text may hold; a larger one is refused rather than read into memory.
inline constexpr std::size_t kMaxRulesTextBytes = std::size_t{16} << 20;

// One rule line: its type, its pattern, and the line as trimmed (what the trigger log shows).
struct RuleLine {
    std::string Type;
    std::string Pattern;
    std::string Line;
};

// The rule lines of a text, in order. `truncated` tells that an over-long line ended the reading.
struct RuleLines {
    std::vector<RuleLine> Lines;
    bool Truncated = false;
    std::size_t TruncatedAtLine = 0;  // 1-based number of the over-long line
};

// Trims Unicode white space at both ends, then the ideographic space U+3000 at both ends.
// Bytes that are not valid UTF-8 are kept as they are.
std::string_view TrimRuleLine(std::string_view line);

// Splits a rules text into rule lines: "\n" ends a line and a "\r" before it is dropped; empty
// lines and lines starting with "#" are skipped; the type is what comes before the first ":",
// and a line without ":" is a "contains" rule for the whole line.
RuleLines ParseRuleLines(std::string_view text);

// The entries of a geosite category by its upper-case name; none when there is no such category.
using CategoryLookup =
    std::function<std::optional<std::vector<metrics::audit_rule::DomainEntry>>(std::string_view upperName)>;

// The matcher for one rule line, or none when the line is left out (unknown type, a regular
// expression that does not compile, a geosite category that is missing, empty or unusable; the
// last two are logged). `geosite` is only asked for geosite rules and may be empty otherwise.
std::shared_ptr<const metrics::audit_rule::Matcher> ToAuditRule(const RuleLine& line, const CategoryLookup& geosite);

// The converted rules with IDs counted from 0 over the lines that convert, and each rule's line
// at the position of its ID.
struct AuditRules {
    std::vector<metrics::audit_rule::Rule> Rules;
    std::vector<std::string> RawRules;
};
AuditRules ToAuditRules(const std::vector<RuleLine>& lines, const CategoryLookup& geosite);

// True when any line is a geosite rule (the geosite file is only read then).
bool NeedsGeoSite(const std::vector<RuleLine>& lines);

// The text at a location: "http://" and "https://" (lower case) are fetched with a GET whatever
// the reply's status, "file://" names a local path, anything else is a local path. At most
// `maxBytes` are read; a larger text is an error.
Result<std::string> FileGetContents(const std::string& location, std::size_t maxBytes = kMaxRulesTextBytes);

}  // namespace tarvex::panel::v2board
