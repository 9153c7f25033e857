// Runs every fuzz entry point over its seed inputs and every prefix of them, so that the entry
// points build and hold in every build, also without a fuzzer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int fuzzHTTP(const uint8_t* data, size_t size);
int fuzzTLS(const uint8_t* data, size_t size);
int fuzzBitTorrent(const uint8_t* data, size_t size);
int fuzzParseHost(const uint8_t* data, size_t size);

namespace {

struct Target {
    const char* name;
    int (*entry)(const uint8_t*, size_t);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const Target targets[] = {{"http", fuzzHTTP}, {"tls", fuzzTLS}, {"bittorrent", fuzzBitTorrent}, {"parse_host", fuzzParseHost}};
    const std::filesystem::path root(argv[1]);
    int failed = 0;
    int passed = 0;
    for (const Target& t : targets) {
        std::error_code ec;
        size_t seeds = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root / t.name, ec)) {
            std::ifstream f(entry.path(), std::ios::binary);
            const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // A broken promise aborts; getting here means every prefix held.
            for (size_t n = 0; n <= seed.size(); ++n) t.entry(seed.data(), n);
            ++seeds;
        }
        if (ec || seeds == 0) {
            std::fprintf(stderr, "%s: no seeds under %s\n", t.name, (root / t.name).c_str());
            ++failed;
        } else {
            std::printf("%s: %zu seeds and their prefixes held\n", t.name, seeds);
            ++passed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
