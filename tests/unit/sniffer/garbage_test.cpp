// Random and mangled inputs: every answer is one of the defined ones and nothing reads past the
// input (the sanitizer build checks that; inputs are exact-size heap copies).
#include <random>

#include <gtest/gtest.h>

#include "../../fuzz/defined_answers.h"
#include "sniff_helpers.h"
#include "sniffer/blend.h"
#include "sniffer/unknown.h"

namespace tarvex::sniffer {
namespace {

using testing::Bytes;

constexpr int kRounds = 20000;

// Inputs of random length: plain noise, or a valid seed cut, flipped, stretched or with a length
// field rewritten.
class Mangler {
public:
    explicit Mangler(uint32_t seed) : rng_(seed) {}

    Bytes next(const std::vector<Bytes>& seeds) {
        Bytes b;
        if (pick(4) == 0) {
            b.resize(pick(1100));
            for (uint8_t& x : b) x = static_cast<uint8_t>(rng_());
            return b;
        }
        b = seeds[pick(seeds.size())];
        for (size_t edits = 1 + pick(4); edits > 0 && !b.empty(); --edits) {
            switch (pick(5)) {
                case 0: b.resize(pick(b.size() + 1)); break;
                case 1: b[pick(b.size())] = static_cast<uint8_t>(rng_()); break;
                case 2: b.insert(b.begin() + static_cast<ptrdiff_t>(pick(b.size() + 1)), static_cast<uint8_t>(rng_())); break;
                case 3: b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8)); break;
                case 4: {  // a plausible length field gets an extreme value
                    size_t at = pick(b.size());
                    b[at] = pick(2) ? 0xff : 0x00;
                    break;
                }
            }
        }
        return b;
    }

private:
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    std::mt19937 rng_;
};

Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<Bytes> seeds() {
    testing::Hello twoNames;
    twoNames.extensions.push_back({0, testing::serverNameBody("b.example")});
    return {
        bytesOf("GET / HTTP/1.1\r\nHost: Example.com:8080\r\nAccept: */*\r\n\r\n"),
        bytesOf("post / HTTP/1.0\nhost: [2001:db8::1]:443\n\n"),
        testing::record(testing::Hello{}.body()),
        testing::record(twoNames.body()),
        bytesOf(std::string("\x13") + "BitTorrent protocol" + std::string(48, 'x')),
    };
}

TEST(GarbageInput, EverySnifferGivesADefinedAnswer) {
    Mangler m(20240601);
    const std::vector<Bytes> from = seeds();
    int results = 0;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes in = m.next(from);
        SCOPED_TRACE(::testing::PrintToString(in));
        ASSERT_TRUE(fuzz::definedHTTP(http::Sniff(in)));
        const SniffAnswer t = tls::Sniff(in);
        ASSERT_TRUE(fuzz::definedTLS(t, in));
        ASSERT_TRUE(fuzz::definedBitTorrent(bittorrent::Sniff(in)));
        results += t.has_value();
    }
    // The mangling keeps enough valid hellos to walk the whole path, not only the early exits.
    EXPECT_GT(results, kRounds / 50);
}

TEST(GarbageInput, ParseHostGivesADefinedAnswer) {
    Mangler m(99);
    const std::vector<Bytes> from = {bytesOf("example.com:8080"), bytesOf("[2001:db8::1]:443"), bytesOf("[::1]"),
                                     bytesOf("a:b"), bytesOf("host:-12")};
    for (int i = 0; i < kRounds; ++i) {
        const Bytes in = m.next(from);
        const std::string raw(in.begin(), in.end());
        ASSERT_TRUE(fuzz::definedParseHost(raw, http::ParseHost(raw, 80))) << raw;
    }
}

TEST(GarbageInput, TheBlendEndsInADefinedAnswer) {
    // Feeding growing prefixes, as the pipeline does: undecided until a result or the unknown one.
    Mangler m(7);
    const std::vector<Bytes> from = seeds();
    SniffFunc h(&http::Sniff), t(&tls::Sniff), b(&bittorrent::Sniff);
    for (int i = 0; i < kRounds / 10; ++i) {
        const Bytes in = m.next(from);
        BlendSniffer blend{&h, &t, &b};
        for (size_t n = 0; n <= in.size(); n += 1 + n / 4) {
            const Bytes prefix(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
            SniffAnswer got = blend.Sniff(prefix);
            if (!got) {
                ASSERT_EQ(got.error(), ErrUndecided);
                continue;
            }
            ASSERT_TRUE(*got);
            const std::string p = (*got)->Protocol();
            ASSERT_TRUE(p == "http" || p == "tls" || p == "bittorrent" || got->get() == unknown::Instance().get()) << p;
            break;
        }
    }
}

}  // namespace
}  // namespace tarvex::sniffer
