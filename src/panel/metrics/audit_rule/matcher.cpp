/*
 * Implements the Subject that is read once per result, and each concrete matcher's test against
 * it. Subject keeps the host as an offset and length into its own domain copy, so Host() stays
 * correct after the Subject is copied or moved. The base Match builds a Subject and hands it to
 * MatchSubject.
 */
#include "panel/metrics/audit_rule/matcher.h"

#include <re2/re2.h>

#include "panel/metrics/audit_rule/host.h"

namespace tarvex::panel::metrics::audit_rule {

Subject::Subject(std::string domain, std::string protocol) : domain_(std::move(domain)), protocol_(std::move(protocol)) {
    const std::string_view host = HostOf(domain_);
    // The host is a substring of domain_, so its offset is a pointer difference; an empty host
    // maps to offset 0, length 0.
    hostPos_ = host.empty() ? 0 : static_cast<size_t>(host.data() - domain_.data());
    hostLen_ = host.size();
}

Subject::Subject(const SniffedResult& result) : Subject(result.Domain(), result.Protocol()) {}

bool Matcher::Match(const SniffedResult* result) const {
    if (result == nullptr) return false;
    return MatchSubject(Subject(*result));
}

bool DomainMatcher::MatchSubject(const Subject& s) const {
    const std::string_view host = s.Host();
    if (host.size() == Domain.size()) return host == Domain;
    // Example with Domain example.com: host a.example.com passes (a dot before the suffix),
    // badexample.com fails, and example.com itself passes through the equal-length check above.
    return host.size() > Domain.size() && host.ends_with(Domain) && host[host.size() - Domain.size() - 1] == '.';
}

bool FullMatcher::MatchSubject(const Subject& s) const { return s.Host() == Str; }

Result<std::shared_ptr<const RegMatcher>> RegMatcher::New(std::string_view expression) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(expression, options);
    if (!re->ok()) return fail(errorf("bad regular expression \"{}\": {}", expression, re->error()));
    return std::make_shared<const RegMatcher>(std::move(re));
}

bool RegMatcher::MatchSubject(const Subject& s) const { return re2::RE2::PartialMatch(s.Host(), *Reg); }

// Searches the whole domain, port included, not just the host.
bool StrMatcher::MatchSubject(const Subject& s) const { return s.Domain().find(Str) != std::string::npos; }

bool ProtocolMatcher::MatchSubject(const Subject& s) const { return s.Protocol() == Protocol; }

bool GeoSiteMatcher::MatchSubject(const Subject& s) const { return DomainMatcher && DomainMatcher->Match(s.Host()); }

}  // namespace tarvex::panel::metrics::audit_rule
