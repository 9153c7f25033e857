// Rule matchers: each answers whether a sniffed stream falls under its rule.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "metrics/shadowsocks_metrics.h"
#include "panel/metrics/audit_rule/domain_list.h"

namespace re2 {
class RE2;
}

namespace tarvex::panel::metrics::audit_rule {

using SniffedResult = ::tarvex::metrics::SniffedResult;

// What the matchers look at, read once from a result: its domain, its protocol, and its host
// (the domain without its port; see HostOf).
class Subject {
public:
    explicit Subject(const SniffedResult& result);
    Subject(std::string domain, std::string protocol);

    const std::string& Domain() const { return domain_; }
    const std::string& Protocol() const { return protocol_; }
    std::string_view Host() const { return std::string_view(domain_).substr(hostPos_, hostLen_); }

private:
    std::string domain_;
    std::string protocol_;
    size_t hostPos_ = 0;
    size_t hostLen_ = 0;
};

// Every matcher answers false for an absent result. Comparisons are exact and case-sensitive.
class Matcher {
public:
    virtual ~Matcher() = default;
    bool Match(const SniffedResult* result) const;
    // The same answer for a result already read into a Subject; the auditor reads each result once.
    virtual bool MatchSubject(const Subject& s) const = 0;
};

// The host is Domain or a subdomain of it (a dot before Domain).
class DomainMatcher final : public Matcher {
public:
    explicit DomainMatcher(std::string domain) : Domain(std::move(domain)) {}
    bool MatchSubject(const Subject& s) const override;
    const std::string Domain;
};

// The host equals Str.
class FullMatcher final : public Matcher {
public:
    explicit FullMatcher(std::string str) : Str(std::move(str)) {}
    bool MatchSubject(const Subject& s) const override;
    const std::string Str;
};

// The expression matches somewhere in the host (a search; anchored only if the expression is).
class RegMatcher final : public Matcher {
public:
    // Fails when the expression does not compile.
    static Result<std::shared_ptr<const RegMatcher>> New(std::string_view expression);
    explicit RegMatcher(std::shared_ptr<const re2::RE2> reg) : Reg(std::move(reg)) {}
    bool MatchSubject(const Subject& s) const override;
    const std::shared_ptr<const re2::RE2> Reg;
};

// Str occurs in the whole domain, the port of an HTTP result included.
class StrMatcher final : public Matcher {
public:
    explicit StrMatcher(std::string str) : Str(std::move(str)) {}
    bool MatchSubject(const Subject& s) const override;
    const std::string Str;
};

// The result's protocol equals Protocol.
class ProtocolMatcher final : public Matcher {
public:
    explicit ProtocolMatcher(std::string protocol) : Protocol(std::move(protocol)) {}
    bool MatchSubject(const Subject& s) const override;
    const std::string Protocol;
};

// The host matches one geosite category's domain list.
class GeoSiteMatcher final : public Matcher {
public:
    explicit GeoSiteMatcher(std::shared_ptr<const DomainListMatcher> list) : DomainMatcher(std::move(list)) {}
    bool MatchSubject(const Subject& s) const override;
    const std::shared_ptr<const DomainListMatcher> DomainMatcher;
};

}  // namespace tarvex::panel::metrics::audit_rule
