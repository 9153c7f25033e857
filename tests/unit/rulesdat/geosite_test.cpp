/*
 * Tests reading a geosite list file and keeping it up to date from a mirror. LoadGeoSite parses a
 * protobuf GeoSiteList from disk and Category looks up one category's domain entries; Update
 * downloads a fresh copy when the file is missing or old enough, going through a temporary file in
 * the target's directory. TempDir gives each test its own directory, TinyHttp serves fixed replies
 * on a loopback port, and setAge and ageOf move and read a file's modification time so the age
 * rules can be tested without waiting. Each update test checks that no temporary file is left next
 * to the target.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rulesdat/geosite.h"
#include "rulesdat/geosite.pb.h"

namespace tarvex::rulesdat {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// mkdtemp makes a new unique directory per instance; the whole tree is removed on destruction and
// errors while removing are ignored.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tarvex-geosite-test-XXXXXX";
        // A test cannot run without its directory, so failure aborts the process.
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    const std::string& path() const { return path_; }
    // Names in the directory other than `keep`.
    std::vector<std::string> others(std::string_view keep) const {
        std::vector<std::string> out;
        // Used to show that Update left no temporary file beside the target.
        for (const auto& e : fs::directory_iterator(path_)) {
            if (e.path().filename() != keep) out.push_back(e.path().filename());
        }
        return out;
    }

private:
    std::string path_;
};

// Truncates first, so rewriting a path replaces all of its old contents.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void addDomain(pb::GeoSite* site, pb::Domain::Type type, const std::string& value) {
    pb::Domain* d = site->add_domain();
    d->set_type(type);
    d->set_value(value);
}

// Two categories, one of them twice (the second copy must never be seen), attributes on entries,
// an empty category and an entry of a type this node does not know.
std::string sampleList() {
    pb::GeoSiteList list;
    pb::GeoSite* cn = list.add_entry();
    cn->set_country_code("CN");
    addDomain(cn, pb::Domain::RootDomain, "example.cn");
    addDomain(cn, pb::Domain::Full, "www.example.com");
    addDomain(cn, pb::Domain::Plain, "cnpart");
    addDomain(cn, pb::Domain::Regex, "^cn[0-9]+\\.net$");
    // flat compares only type and value, so these attributes only need to decode without failing
    // the load.
    pb::Domain::Attribute* a = cn->mutable_domain(0)->add_attribute();
    a->set_key("ads");
    a->set_bool_value(true);
    a = cn->mutable_domain(1)->add_attribute();
    a->set_key("weight");
    a->set_int_value(-3);

    pb::GeoSite* google = list.add_entry();
    google->set_country_code("GOOGLE");
    addDomain(google, pb::Domain::RootDomain, "google.com");
    // Overwrites the type after addDomain, giving a value the code does not know.
    google->mutable_domain(0)->set_type(static_cast<pb::Domain::Type>(9));

    pb::GeoSite* again = list.add_entry();
    again->set_country_code("CN");
    addDomain(again, pb::Domain::Full, "second.example");

    // A category with no domains: Category must return an empty vector for it, not an empty
    // optional.
    list.add_entry()->set_country_code("EMPTY");
    return list.SerializeAsString();
}

using panel::metrics::audit_rule::DomainEntry;

// Reduces entries to type and value pairs so whole lists compare in one EXPECT_EQ.
std::vector<std::pair<int32_t, std::string>> flat(const std::vector<DomainEntry>& entries) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const auto& e : entries) out.emplace_back(e.type, e.value);
    return out;
}

TEST(GeoSiteDecode, CategoriesByUpperCaseNameFirstMatchWins) {
    TempDir dir;
    writeFile(dir.file("geosite.dat"), sampleList());
    auto file = LoadGeoSite(dir.file("geosite.dat"));
    ASSERT_TRUE(file) << file.error().what();

    // Expected in file order; the numbers are the pb::Domain type values written for each entry,
    // and second.example from the repeated CN category must not appear.
    const std::vector<std::pair<int32_t, std::string>> cn = {
        {2, "example.cn"}, {3, "www.example.com"}, {0, "cnpart"}, {1, "^cn[0-9]+\\.net$"}};
    // The lookup upper-cases the name, so all three spellings reach the file's "CN".
    for (std::string_view name : {"cn", "CN", "Cn"}) {
        auto entries = Category(**file, name);
        ASSERT_TRUE(entries.has_value()) << name;
        EXPECT_EQ(flat(*entries), cn) << name;
    }
    auto google = Category(**file, "google");
    ASSERT_TRUE(google.has_value());
    // Unknown types are handed on as read; the matcher refuses them.
    EXPECT_EQ(flat(*google), (std::vector<std::pair<int32_t, std::string>>{{9, "google.com"}}));

    auto empty = Category(**file, "empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(Category(**file, "missing").has_value());
    // An empty name finds nothing even though the file has categories.
    EXPECT_FALSE(Category(**file, "").has_value());
    // The name is upper-cased, the file's names are not: a lower-case category in the file is unreachable.
    EXPECT_FALSE(Category(**file, "c").has_value());
}

TEST(GeoSiteDecode, EmptyFileIsAnEmptyList) {
    TempDir dir;
    // Zero bytes parse as a GeoSiteList with no entries, so loading succeeds and every lookup
    // misses.
    writeFile(dir.file("geosite.dat"), "");
    auto file = LoadGeoSite(dir.file("geosite.dat"));
    ASSERT_TRUE(file) << file.error().what();
    EXPECT_FALSE(Category(**file, "cn").has_value());
}

TEST(GeoSiteDecode, BadFilesAreErrors) {
    TempDir dir;
    const std::string good = sampleList();
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(20261215);
    std::string random(4096, '\0');
    for (char& c : random) c = static_cast<char>(rng());

    struct Case {
        const char* name;
        std::string data;
        std::string error;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 1), "not a geosite list"},
        {"half", good.substr(0, good.size() / 2), "not a geosite list"},
        {"random", random, "not a geosite list"},
        {"html", "<html><body>Sign in to continue</body></html>", "not a geosite list"},
    };
    // Each case is written under its own name in one directory and must fail with the shared parse
    // error.
    for (const Case& c : cases) {
        writeFile(dir.file(c.name), c.data);
        auto file = LoadGeoSite(dir.file(c.name));
        ASSERT_FALSE(file) << c.name;
        EXPECT_NE(file.error().what().find(c.error), std::string::npos) << c.name << ": " << file.error().what();
    }

    // File system errors carry the system's message text, which the test matches for the missing
    // path.
    auto missing = LoadGeoSite(dir.file("nothing-here"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().what().find("No such file or directory"), std::string::npos) << missing.error().what();
    // Opening the directory itself must be refused by a file-type check.
    auto directory = LoadGeoSite(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_NE(directory.error().what().find("not a regular file"), std::string::npos);

    // Refused by its size before anything is read (sparse, so it costs no disk).
    const std::string huge = dir.file("huge");
    writeFile(huge, "");
    // truncate extends the empty file to one byte past kMaxGeoSiteBytes without writing data, so
    // the limit is tested against the size alone.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxGeoSiteBytes) + 1), 0);
    auto big = LoadGeoSite(huge);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().what().find("more than the"), std::string::npos) << big.error().what();
}

// A loopback HTTP server with fixed replies per path; "hang" replies never come.
class TinyHttp {
public:
    // hang keeps the connection open with no reply, so the client's download timeout is what ends
    // the request.
    struct Reply {
        int status = 200;
        std::string body;
        std::string location;
        bool hang = false;
    };

    explicit TinyHttp(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // addr starts zeroed, so bind gets port 0 and the kernel picks a free loopback port, which
        // getsockname reads back into addr.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // Any setup failure aborts: no test can use a server that did not start.
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
        // The server thread starts last, after fd_ and port_ are set, since loop reads fd_.
        thread_ = std::thread([this] { loop(); });
    }
    ~TinyHttp() {
        // loop sees stop_ within one 50 ms poll; held_ is closed only after join, when the server
        // thread no longer touches it.
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    // Counts accepted connections, including ones that hang or get a 404, so tests can tell
    // whether Update went to the network at all.
    int hits() const { return hits_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout is what lets loop notice stop_ when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++hits_;
            // Connections are served one at a time on this thread; a hanging reply returns at
            // once, so it does not hold up later connections.
            serve(c);
        }
    }

    void serve(int c) {
        // Each recv waits at most 2 seconds, so a client that never finishes its request cannot
        // stall the server thread.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[1024];
        // Reads until the end of the headers or 16384 bytes; request bodies are never read.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        const auto sp1 = request.find(' ');
        const auto sp2 = request.find(' ', sp1 + 1);
        // The path is the text between the first two spaces of the request line, e.g. "/moved"
        // from "GET /moved HTTP/1.1"; with no space at all it is empty and gets a 404.
        const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
        auto it = routes_.find(path);
        Reply reply = it == routes_.end() ? Reply{404, "no such path", "", false} : it->second;
        if (reply.hang) {
            // The socket stays open, so the client sees neither data nor end of stream until its
            // own timeout.
            held_.push_back(c);
            return;
        }
        // Content-Length and Connection: close tell the client where the body ends; Location is
        // added only when the reply has one.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
        out += "\r\n" + reply.body;
        size_t done = 0;
        // send may write part of the buffer, so this loops until all is out or the peer is gone;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        while (done < out.size()) {
            ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(c);
    }

    std::map<std::string, Reply> routes_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::vector<int> held_;
    std::thread thread_;
};

// Sets both access and modification times to now minus age, nanoseconds kept, so Update sees the
// file as that old.
void setAge(const std::string& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    t[0].tv_nsec = t[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

std::chrono::seconds ageOf(const std::string& path) {
    struct stat st{};
    // Returns -1 second when the file cannot be stat'ed.
    if (::stat(path.c_str(), &st) != 0) return std::chrono::seconds(-1);
    // Age in whole seconds from the modification time; sub-second parts are dropped on both sides.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) -
           std::chrono::seconds(st.st_mtim.tv_sec);
}

constexpr auto kDay = std::chrono::seconds(86400);

class GeoSiteUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A proxy in the test environment must not stand between us and the loopback server.
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
    }

    TempDir dir;
    const std::string path = dir.file("geosite.dat");
    const std::string fresh = sampleList();
    // Routes cover a good list, a relative redirect to it, a 200 page that is not a list, a 404
    // and a reply that never comes.
    TinyHttp server{{
        {"/dlc.dat", {200, fresh, "", false}},
        {"/moved", {302, "", "/dlc.dat", false}},
        {"/portal", {200, "<html>log in first</html>", "", false}},
        {"/gone", {404, "not found", "", false}},
        {"/stall", {200, "", "", true}},
    }};

    GeoSiteSource source(std::string_view route) const {
        // Every download in these tests is bounded by 2 seconds, which the stall case relies on.
        return GeoSiteSource{.path = path, .url = server.url(route), .downloadTimeout = seconds(2)};
    }
};

TEST_F(GeoSiteUpdate, MissingFileIsDownloadedOwnerOnly) {
    // The redirect route must end with the same file, so Update follows the relative Location to
    // /dlc.dat.
    for (std::string_view route : {"/dlc.dat", "/moved"}) {
        // fs::remove returns false, with no error, when the file is already gone, so the first
        // round also starts without a file.
        fs::remove(path);
        auto r = Update(source(route));
        ASSERT_TRUE(r) << route << ": " << r.error().what();
        EXPECT_EQ(readFile(path), fresh) << route;
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The downloaded file must be readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(dir.others("geosite.dat").empty());
        ASSERT_TRUE(LoadGeoSite(path));
    }
}

TEST_F(GeoSiteUpdate, AgeDecidesWhetherToFetch) {
    struct Case {
        std::chrono::seconds age;
        bool replaced;
    } cases[] = {{seconds(0), false}, {6 * kDay, false}, {8 * kDay, true}};
    for (const Case& c : cases) {
        writeFile(path, "old");
        setAge(path, c.age);
        // Comparing hits before and after shows whether a request was made, not only whether the
        // file changed.
        const int before = server.hits();
        auto r = Update(source("/dlc.dat"));
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(readFile(path), c.replaced ? fresh : "old") << c.age.count();
        EXPECT_EQ(server.hits() - before, c.replaced ? 1 : 0) << c.age.count();
        // A replaced file gets a current modification time, so the next run sees it as fresh.
        if (c.replaced) EXPECT_LT(ageOf(path), seconds(60));
        EXPECT_TRUE(dir.others("geosite.dat").empty());
    }
}

TEST_F(GeoSiteUpdate, FailedDownloadLeavesOldFileAndNoTemporary) {
    struct Case {
        const char* route;
        const char* error;
    } cases[] = {
        {"/gone", "status 404"},
        {"/portal", "not a geosite list"},
        {"/stall", "no complete reply within 2000 ms"},
    };
    for (const Case& c : cases) {
        writeFile(path, "old");
        // Each failure starts from an 8-day-old file so Update does try to download.
        setAge(path, 8 * kDay);
        const auto started = std::chrono::steady_clock::now();
        auto r = Update(source(c.route));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r) << c.route;
        EXPECT_TRUE(r.error().what().starts_with("fail to download geosite.dat > ")) << r.error().what();
        EXPECT_NE(r.error().what().find(c.error), std::string::npos) << r.error().what();
        // Ten seconds leaves room above the 2-second timeout while still catching a download that
        // ignores it.
        EXPECT_LT(took, seconds(10)) << c.route;
        EXPECT_EQ(readFile(path), "old") << c.route;
        // The old file's modification time is left alone too, so the next run tries again.
        EXPECT_GE(ageOf(path), 8 * kDay - seconds(60)) << c.route;
        EXPECT_TRUE(dir.others("geosite.dat").empty()) << c.route;
    }
}

TEST_F(GeoSiteUpdate, UnreachableMirrorAndMissingDirectory) {
    // Nothing listens on the closed port once the socket is gone.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);
    auto refused = Update({.path = path, .url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x",
                           .downloadTimeout = seconds(2)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().what().starts_with("fail to download geosite.dat > ")) << refused.error().what();
    // No file is created when the first download fails.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(dir.others("geosite.dat").empty());

    auto noDir = Update({.path = dir.file("absent/geosite.dat"), .url = server.url("/dlc.dat"),
                         .downloadTimeout = seconds(2)});
    ASSERT_FALSE(noDir);
    // The temporary file is created before any download, so a missing directory fails without
    // contacting the server.
    EXPECT_NE(noDir.error().what().find("create temporary file in " + dir.file("absent")), std::string::npos)
        << noDir.error().what();
    // Zero hits covers both calls: the first went to the closed port and the second stopped before
    // connecting.
    EXPECT_EQ(server.hits(), 0);
}

}  // namespace
}  // namespace tarvex::rulesdat
