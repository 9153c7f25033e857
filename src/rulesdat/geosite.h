// The geosite data file: refreshed from a mirror at start, decoded by the V2board driver when its
// rules name a geosite category.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "panel/metrics/audit_rule/domain_list.h"

namespace tarvex::rulesdat {

// Neither a download nor a read takes more than this; real lists are a few MiB.
inline constexpr std::size_t kMaxGeoSiteBytes = std::size_t{256} << 20;

// A decoded geosite file: the categories in file order.
class GeoSiteFile;

// Where the file lives and where it is refreshed from (the geosite_path and geosite_url settings).
struct GeoSiteSource {
    std::string path;
    std::string url;
    std::chrono::seconds maxAge{std::chrono::hours(24 * 7)};
    std::chrono::seconds downloadTimeout{60};
};

// Downloads the file when it is missing or older than maxAge; the old file stays untouched unless
// the new one arrived whole.
Result<void> Update(const GeoSiteSource& source);

// Reads and decodes the whole file.
Result<std::shared_ptr<const GeoSiteFile>> LoadGeoSite(const std::string& path);

// The entries of the first category whose name equals `name` in upper case; none when absent.
std::optional<std::vector<panel::metrics::audit_rule::DomainEntry>> Category(const GeoSiteFile& file,
                                                                             std::string_view name);

}  // namespace tarvex::rulesdat
