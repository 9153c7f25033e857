/*
 * Runs blocking HTTP(S) requests through libcurl with one easy handle per hop, and follows
 * redirects itself so it can choose the headers and the method for each hop. All handles of a
 * client attach to one share object that holds cookies, DNS entries and TLS sessions, each kind
 * under its own mutex. Each hop owns a Transfer that libcurl's body, progress and socket callbacks
 * write into. After curl_easy_perform, the flags those callbacks set decide which error is
 * reported. Error texts name the method and a redacted URL, and libcurl's messages pass through
 * redactText first.
 */
#include "panel/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

namespace tarvex::panel {
namespace {

// curl_global_init must not run twice or alongside other libcurl calls, so every client
// constructor goes through one once_flag.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast to unsigned char keeps isspace defined for bytes above 0x7f.
bool isUrlDelimiter(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>'; }

// Rewrites every URL-looking word of a libcurl message (it may name the request's or a proxy's
// address) to its redacted form, and drops the request's query wherever it still shows.
std::string redactText(std::string text, std::string_view url) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Each pass finds the next "://" and widens it to the whole word around it, but never back
        // past i, so text already copied is not touched again.
        size_t mark = text.find("://", i);
        if (mark == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        size_t start = mark;
        while (start > i && !isUrlDelimiter(text[start - 1])) --start;
        size_t end = mark + 3;
        while (end < text.size() && !isUrlDelimiter(text[end])) ++end;
        // Text before the word is kept as it is; the word itself goes through RedactUrl and loses
        // user info, query and fragment.
        out.append(text, i, start - i);
        out += HttpClient::RedactUrl(std::string_view(text).substr(start, end - start));
        i = end;
    }
    // This second pass catches the query where it shows outside a URL word. Only the part between
    // '?' and '#' is searched, and "?" alone or "?#x" leaves an empty query. The loop then never
    // runs, since an empty match would be found forever.
    size_t q = url.find('?');
    if (q != std::string_view::npos && q + 1 < url.size()) {
        std::string_view query = url.substr(q + 1);
        size_t hash = query.find('#');
        if (hash != std::string_view::npos) query = query.substr(0, hash);
        // Every occurrence is erased, not only the first: with query "k=v", both copies in "a k=v
        // b k=v" go.
        for (size_t p; !query.empty() && (p = out.find(query)) != std::string::npos;) out.erase(p, query.size());
    }
    return out;
}

// "scheme://host[:port]" in lower case, to tell whether a redirect leaves the origin.
std::string origin(std::string_view url) {
    std::string r = HttpClient::RedactUrl(url);
    size_t p = r.find("://");
    if (p != std::string::npos) {
        size_t slash = r.find('/', p + 3);
        if (slash != std::string::npos) r.resize(slash);
    }
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

// Lines are built as "name: value" or "name;", so a ':' or ';' inside the name would end it early;
// controls, space and DEL are refused too.
bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != ':' && c != ';';
    });
}

// CR or LF would start a further header line, and NUL would cut the string libcurl receives
// through c_str.
bool validHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    // onBody keeps body.size() <= maxBody, so maxBody - body.size() there never wraps.
    size_t maxBody = 0;
    // Do checks this flag before libcurl's return code, which after the early stop only reports a
    // write error.
    bool tooLarge = false;
    bool checkTls = false;
    bool tlsDone = false;
    bool tlsTimedOut = false;
    std::chrono::milliseconds tlsLimit{0};
    std::vector<curl_socket_t> sockets;  // the transfer's own connection attempts
    // Set by the first progress call that finds a connected socket; the TLS clock starts here, not
    // at the first connect attempt.
    std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // With a 16 MiB limit and 100 bytes short of it already stored, a 200-byte chunk sets tooLarge
    // and nothing of it is kept.
    if (n > t->maxBody - t->body.size()) {
        t->tooLarge = true;
        return 0;  // makes libcurl stop with a write error
    }
    t->body.append(data, n);
    return n;
}

// libcurl's connect limit covers TCP and TLS together, and its connect time is only known once
// both are done. To bound the TLS handshake on its own, the client opens the sockets itself and
// notes when one of them is connected; progress calls (about twice a second) then watch the clock.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    // SOCK_CLOEXEC keeps the descriptor out of any program started by exec while the transfer
    // runs.
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Only connection sockets are tracked for the TCP-connected probe; other purposes still get a
    // descriptor.
    if (purpose == CURLSOCKTYPE_IPCXN) t->sockets.push_back(fd);
    return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(user);
    // The descriptor leaves the list before it is closed, so onProgress never probes a number the
    // kernel may hand out again.
    std::erase(t->sockets, fd);
    return ::close(fd);
}

// A positive APPCONNECT time means the handshake has finished, and the watch stops. Until then,
// getpeername succeeds only on a socket whose TCP connection is up, which starts the clock. A
// later call aborts once tlsLimit has passed: with a 10 s limit and the clock started at T, the
// first call after T+10 s returns 1, so the bound holds to within one progress interval.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->checkTls || t->tlsDone) return 0;
    curl_off_t appConnected = 0;
    curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &appConnected);
    if (appConnected > 0) {
        t->tlsDone = true;
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!t->tcpConnectedAt) {
        for (curl_socket_t fd : t->sockets) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
                t->tcpConnectedAt = now;
                break;
            }
        }
        // Returns even when the clock has just started: the limit is checked from the next call
        // on.
        return 0;
    }
    if (now - *t->tcpConnectedAt > t->tlsLimit) {
        t->tlsTimedOut = true;
        return 1;
    }
    return 0;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), s.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

// One cookie jar, DNS cache and TLS session cache for all of a client's transfers.
struct HttpClient::Shared {
    // libcurl calls lock and unlock around each access to shared data and passes this object back
    // as user data; one mutex per kind means a cookie update does not wait on a DNS lookup.
    Shared() {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->mutexes[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->mutexes[index(data)].unlock(); }
    // A lock kind at or past CURL_LOCK_DATA_LAST folds onto mutex 0 rather than indexing past the
    // array.
    static size_t index(curl_lock_data data) {
        auto i = static_cast<size_t>(data);
        return i < kLocks ? i : 0;
    }

    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share = nullptr;
    std::array<std::mutex, kLocks> mutexes;
};

// The timeouts are atomics so that SetTimeouts may change them while Do reads them on other
// threads; the body size and redirect limits stay fixed for the client's life.
HttpClient::HttpClient(HttpOptions options)
    : requestTimeoutMs_(static_cast<long>(options.requestTimeout.count())),
      connectTimeoutMs_(static_cast<long>(options.connectTimeout.count())),
      tlsTimeoutMs_(static_cast<long>(options.tlsHandshakeTimeout.count())),
      maxBodyBytes_(options.maxBodyBytes),
      maxRedirects_(options.maxRedirects) {
    globalInit();
    shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

void HttpClient::SetTimeouts(std::chrono::milliseconds request, std::chrono::milliseconds connect,
                             std::chrono::milliseconds tlsHandshake) {
    requestTimeoutMs_.store(static_cast<long>(request.count()));
    connectTimeoutMs_.store(static_cast<long>(connect.count()));
    tlsTimeoutMs_.store(static_cast<long>(tlsHandshake.count()));
}

// The host part runs from after "://" to the next '/', and everything up to its last '@' is
// erased, so a password holding '@' goes whole. Without "://" only the cut at '?' or '#' applies.
std::string HttpClient::RedactUrl(std::string_view url) {
    size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    std::string out(url);
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        size_t hostStart = scheme + 3;
        size_t hostEnd = out.find('/', hostStart);
        if (hostEnd == std::string::npos) hostEnd = out.size();
        size_t at = out.rfind('@', hostEnd - 1);
        if (at != std::string::npos && at >= hostStart && at < hostEnd) out.erase(hostStart, at + 1 - hostStart);
    }
    return out;
}

Result<HttpResponse> HttpClient::Get(std::string_view url, std::span<const HttpHeader> headers) {
    return Do("GET", url, headers, std::nullopt);
}

Result<HttpResponse> HttpClient::PostJson(std::string_view url, std::string_view body, std::span<const HttpHeader> headers) {
    return Do("POST", url, headers, body, kJsonContentType);
}

Result<HttpResponse> HttpClient::Do(std::string_view methodIn, std::string_view urlIn, std::span<const HttpHeader> headers,
                                    std::optional<std::string_view> bodyIn, std::string_view contentType) {
    std::string method(methodIn);
    std::string url(urlIn);
    std::optional<std::string_view> body = bodyIn;
    // Fixed at the first URL: a chain that leaves the origin and comes back sends the custom
    // headers again on the returning hop.
    const std::string firstOrigin = origin(urlIn);
    // context captures method and url by reference, so it names the current hop after a redirect.
    auto context = [&] { return fmt::format("{} {}", method, RedactUrl(url)); };

    // Headers are checked once, before any hop, so no request goes out when one of them is bad.
    for (const HttpHeader& h : headers) {
        if (!validHeaderName(h.name)) return fail(errorf("{}: invalid header name", context()));
        // The value may be a key: name the header, never show the value.
        if (!validHeaderValue(h.value)) return fail(errorf("{}: invalid value for header {}", context(), h.name));
    }
    if (!validHeaderValue(contentType)) return fail(errorf("{}: invalid content type", context()));

    // Each pass is one request, and hop counts the redirects already followed. With maxRedirects
    // 10, ten redirects are followed and an eleventh fails at hop 10.
    for (int hop = 0;; ++hop) {
        // Checked on every hop because a Location may name another scheme.
        if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
            return fail(errorf("{}: unsupported URL scheme", context()));
        }
        if (url.find('\0') != std::string::npos) return fail(errorf("{}: invalid URL", context()));
        // Declared before the handle so that it outlives it: cleaning up the handle closes its
        // sockets through onCloseSocket, which still uses the transfer.
        Transfer t;
        std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
        if (!handle) return fail(errorf("{}: cannot create an HTTP transfer", context()));
        CURL* h = handle.get();

        // Custom headers go only to the origin they were meant for: a redirect elsewhere drops them.
        const bool sameOrigin = origin(url) == firstOrigin;
        std::unique_ptr<curl_slist, SlistDeleter> list;
        // curl_slist_append returns the list head, or null with the old list intact; releasing
        // before reset keeps an unchanged head pointer from being freed.
        auto add = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next == nullptr) return false;
            list.release();
            list.reset(next);
            return true;
        };
        bool ok = add("Expect:");  // no 100-continue round trip for larger bodies
        if (body) ok = ok && add(fmt::format("Content-Type: {}", contentType));
        if (sameOrigin) {
            for (const HttpHeader& hd : headers) {
                // "Name:" alone would remove a header in libcurl; "Name;" sends it empty.
                ok = ok && add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
            }
        }
        if (!ok) return fail(errorf("{}: out of memory for headers", context()));

        t.handle = h;
        t.maxBody = maxBodyBytes_;
        t.checkTls = startsWithNoCase(url, "https://");
        t.tlsLimit = std::chrono::milliseconds(tlsTimeoutMs_.load());
        char errbuf[CURL_ERROR_SIZE] = {0};

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
        // An empty file name loads nothing but turns cookies on, so cookies set by one hop's reply
        // go out on the next through the shared jar.
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // turns on the in-memory cookie engine
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl never follows redirects here; the loop does it so that the headers and the
        // method can change per hop.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Each hop gets the full request limit anew.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, requestTimeoutMs_.load());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_.load());
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvex");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // Progress calls are off by default, and onProgress needs them for the TLS bound.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        if (body) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // The explicit size lets the body hold NUL bytes; POSTFIELDS is not copied, so the
            // caller's body must stay valid until Do returns.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        }
        if (method == "GET" && !body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode rc = curl_easy_perform(h);
        // Stopping in onBody or onProgress leaves libcurl only a generic code, so these flags give
        // the real cause first.
        if (t.tooLarge) return fail(errorf("{}: response body exceeds {} bytes", context(), maxBodyBytes_));
        if (t.tlsTimedOut) {
            return fail(errorf("{}: TLS handshake timed out after {} ms", context(), tlsTimeoutMs_.load()));
        }
        if (rc != CURLE_OK) {
            // Trailing newlines and spaces are cut from libcurl's text before it is redacted.
            std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
            return fail(errorf("{}: {}", context(), redactText(std::move(detail), url)));
        }

        HttpResponse response;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        const char* location = nullptr;
        const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                              response.status == 307 || response.status == 308;
        // A redirect status without a Location is handed back as an ordinary response.
        if (redirect && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            if (hop >= maxRedirects_) return fail(errorf("{}: stopped after {} redirects", context(), maxRedirects_));
            // As browsers do: 303, and 301/302 after a POST, continue as a GET without a body.
            if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
            }
            // The string is copied here, before the handle that owns it is cleaned up at the end
            // of the pass.
            url = location;
            continue;
        }
        response.body = std::move(t.body);
        return response;
    }
}

}  // namespace tarvex::panel
