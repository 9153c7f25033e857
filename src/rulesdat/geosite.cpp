/*
 * Keeps a local geosite list file fresh and decodes it into categories of domain entries. Update
 * checks the file's age, downloads a replacement through libcurl into a temporary file beside it,
 * and renames it into place only after LoadGeoSite has decoded it. LoadGeoSite reads the file with
 * a size cap and parses it into a GeoSiteFile shared as const. Category then looks up one category
 * by upper-cased name. The same kMaxGeoSiteBytes cap bounds both the download and the read.
 */
#include "rulesdat/geosite.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "panel/http_client.h"
#include "rulesdat/geosite.pb.h"

namespace tarvex::rulesdat {

// Holds the parsed list; it is defined only here, so callers use it through Category alone.
class GeoSiteFile {
public:
    pb::GeoSiteList list;
};

namespace {

std::string errnoText(int err) { return std::strerror(err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Returns the descriptor without giving up ownership; the destructor still closes it.
    int get() const { return fd_; }
    // Closes now and reports the close's own failure (a late write error can surface here).
    int close() {
        // Setting fd_ to -1 afterwards keeps the destructor from closing the descriptor a second
        // time.
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The size is taken from fstat on the already open descriptor, so it describes the file actually
// read. It is checked against the limit before the buffer is allocated. A file that grows after
// the fstat is read only up to its old size.
Result<std::string> readBounded(const std::string& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errorf("open {}: {}", path, errnoText(errno)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(errorf("stat {}: {}", path, errnoText(errno)));
    // Rejects directories, FIFOs and devices, whose st_size does not describe the bytes a read
    // would return.
    if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", path));
    if (static_cast<uint64_t>(st.st_size) > limit) {
        return fail(errorf("{} is {} bytes, more than the {} allowed", path, st.st_size, limit));
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("read {}: {}", path, errnoText(errno)));
        if (n == 0) break;  // shrank under us: decode what is there
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

// One download: the bytes go straight to the file; a reply other than 200 is not written.
struct Transfer {
    CURL* handle = nullptr;
    int fd = -1;
    std::size_t written = 0;
    long badStatus = 0;
    int writeErrno = 0;
    bool tooLarge = false;
};

// libcurl calls this for each body chunk. Returning anything other than n aborts the transfer, so
// the flag set before each return 0 tells download which cause to report.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        t->badStatus = status;
        return 0;
    }
    // written never exceeds kMaxGeoSiteBytes, so the subtraction cannot wrap. For example, with 10
    // bytes of room left, a 16-byte chunk sets tooLarge and nothing of it is written.
    if (n > kMaxGeoSiteBytes - t->written) {
        t->tooLarge = true;
        return 0;
    }
    size_t done = 0;
    // write may store only part of the chunk, so the loop resumes at the first byte not yet
    // written.
    while (done < n) {
        ssize_t w = ::write(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            t->writeErrno = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    t->written += n;
    return n;
}

// Returns success only for a complete 200 reply whose body has been written to fd.
Result<void> download(int fd, const std::string& url, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string shown = panel::HttpClient::RedactUrl(url);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return fail(errorf("get {}: cannot create a transfer", shown));
    Transfer t;
    t.handle = h.get();
    t.fd = fd;
    char errbuf[CURL_ERROR_SIZE] = {};
    // libcurl treats a zero timeout as no limit, so a zero or negative timeout is raised to 1 ms
    // instead.
    const long timeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Mirrors redirect to their storage; never from https down to plain http.
    const bool secure = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // One limit for the whole transfer, redirects included.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    // The connect phase gets at most 30 s even when the whole-transfer limit is longer, e.g. 60000
    // ms gives 30000 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(timeoutMs, 30000L));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxGeoSiteBytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tarvex");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    // These flags are checked before rc because an abort from onData only shows up in rc as a
    // write error, which would hide the real cause.
    if (t.badStatus != 0) return fail(errorf("get {}: status {}, want 200", shown, t.badStatus));
    if (t.tooLarge) return fail(errorf("get {}: body exceeds {} bytes", shown, kMaxGeoSiteBytes));
    if (t.writeErrno != 0) return fail(errorf("write temporary file: {}", errnoText(t.writeErrno)));
    if (rc != CURLE_OK) {
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return fail(errorf("get {}: no complete reply within {} ms", shown, timeoutMs));
        }
        return fail(errorf("get {}: {}", shown, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    }
    // A reply with an empty body never reaches onData, so the status must still be checked here.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return fail(errorf("get {}: status {}, want 200", shown, status));
    return {};
}

// Examples: "geosite.dat" gives ".", "/geosite.dat" gives "/", and "/var/lib/x/geosite.dat" gives
// "/var/lib/x".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<void> Update(const GeoSiteSource& source) {
    if (source.path.empty()) return fail(Error("no geosite file path"));
    struct stat st{};
    // A missing or unreadable file counts as stale and is downloaded. An mtime in the future gives
    // a negative age, which also counts as fresh.
    if (::stat(source.path.c_str(), &st) == 0) {
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (std::chrono::system_clock::now() - modified <= source.maxAge) return {};
    }
    // The address is required only when a download is actually needed.
    if (source.url.empty()) return fail(Error("no geosite download address"));

    // The temporary file sits beside the target, so the rename stays on one file system and
    // swaps the file in one step.
    const std::string dir = directoryOf(source.path);
    std::string tmp = dir + "/v2ray-tarvex-geosite-XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return fail(errorf("create temporary file in {}: {}", dir, errnoText(errno)));
    // Unlinks the temporary file on every early return. It is declared after fd, so it runs before
    // the descriptor is closed, which POSIX allows. It refers to tmp, which outlives it.
    struct Remove {
        const std::string& path;
        bool keep = false;
        ~Remove() {
            if (!keep) ::unlink(path.c_str());
        }
    } remove{tmp};

    if (auto r = download(fd.get(), source.url, source.downloadTimeout); !r) {
        return fail(wrap("fail to download geosite.dat", r.error()));
    }
    // fsync comes before close and the rename, so the renamed file is on disk; a failed close is
    // reported as a write error.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        return fail(wrap("fail to download geosite.dat", errorf("write {}: {}", tmp, errnoText(errno))));
    }
    // A captive portal or a wrong address can answer 200 with something else; keep the old file then.
    if (auto loaded = LoadGeoSite(tmp); !loaded) {
        return fail(wrap("fail to download geosite.dat", loaded.error()));
    }
    if (::rename(tmp.c_str(), source.path.c_str()) != 0) {
        return fail(wrap("fail to replace old geosite.dat", errorf("rename {} to {}: {}", tmp, source.path,
                                                                    errnoText(errno))));
    }
    // Only after a successful rename is the name no longer a temporary, so the guard must not
    // unlink it.
    remove.keep = true;
    return {};
}

Result<std::shared_ptr<const GeoSiteFile>> LoadGeoSite(const std::string& path) {
    auto data = readBounded(path, kMaxGeoSiteBytes);
    if (!data) return fail(data.error());
    auto file = std::make_shared<GeoSiteFile>();
    // Bytes that do not decode, including a body cut short, fail here rather than yielding a
    // partial list.
    if (!file->list.ParseFromString(*data)) {
        return fail(errorf("{}: not a geosite list (truncated or corrupt)", path));
    }
    return std::shared_ptr<const GeoSiteFile>(std::move(file));
}

std::optional<std::vector<panel::metrics::audit_rule::DomainEntry>> Category(const GeoSiteFile& file,
                                                                             std::string_view name) {
    // Only ASCII a–z are upper-cased; other bytes, including UTF-8, are compared unchanged.
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); });
    for (const pb::GeoSite& site : file.list.entry()) {
        // The first matching category wins, so later categories with the same code are never
        // returned.
        if (site.country_code() != upper) continue;
        std::vector<panel::metrics::audit_rule::DomainEntry> entries;
        entries.reserve(static_cast<std::size_t>(site.domain_size()));
        for (const pb::Domain& d : site.domain()) {
            entries.push_back({static_cast<int32_t>(d.type()), d.value()});
        }
        // A category that exists but has no domains yields an empty vector, not nullopt.
        return entries;
    }
    return std::nullopt;
}

}  // namespace tarvex::rulesdat
