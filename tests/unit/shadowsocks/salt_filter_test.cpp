/*
 * Checks the replay salt filter. Its settings come from three environment variables with defaults,
 * and a bad value yields an error naming the variable. BloomFilter is sized from capacity and
 * false-positive rate, and BloomRing spreads items over generations and clears the oldest one when
 * it comes round again. A death test shows that SaltFilter() exits with code 1 on a bad setting
 * and returns null when capacity is 0.
 */
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "shadowsocks/salt_filter.h"

namespace tarvex::shadowsocks {
namespace {

// 32 bytes whose first four carry the index in host byte order, with 0xab after, so distinct
// indices give distinct items.
std::vector<uint8_t> item(uint32_t i) {
    std::vector<uint8_t> v(32, 0xab);
    std::memcpy(v.data(), &i, sizeof i);
    return v;
}

TEST(SaltFilterSettings, ParsesOrNamesTheBadVariable) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string error;  // empty: parses
        SaltFilterSettings want;
    };
    // Unset or empty variables give the defaults of capacity 1000000, rate 1e-6 and 10 slots. "+3"
    // and a negative capacity parse. Units, percent signs, fractions in SLOT and a SLOT of 0 are
    // rejected.
    const Case cases[] = {
        {{}, "", {1000000, 0.000001, 10}},
        {{{"SHADOWSOCKS_SF_CAPACITY", ""}}, "", {1000000, 0.000001, 10}},
        {{{"SHADOWSOCKS_SF_CAPACITY", "0"}, {"SHADOWSOCKS_SF_FPR", "1e-3"}, {"SHADOWSOCKS_SF_SLOT", "+3"}}, "", {0, 0.001, 3}},
        {{{"SHADOWSOCKS_SF_CAPACITY", "-5"}}, "", {-5, 0.000001, 10}},
        {{{"SHADOWSOCKS_SF_CAPACITY", "lots"}}, "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: lots", {}},
        {{{"SHADOWSOCKS_SF_CAPACITY", "10k"}}, "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: 10k", {}},
        {{{"SHADOWSOCKS_SF_FPR", "0.1%"}}, "Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in saltfilter: 0.1%", {}},
        {{{"SHADOWSOCKS_SF_SLOT", "1.5"}}, "Invalid envrionment `SHADOWSOCKS_SF_SLOT` setting in saltfilter: 1.5", {}},
        {{{"SHADOWSOCKS_SF_SLOT", "0"}}, "Invalid envrionment `SHADOWSOCKS_SF_SLOT` setting in saltfilter: 0 (must be at least 1)", {}},
    };
    for (const Case& c : cases) {
        // Looks each name up in the case's map and returns null when it is absent, as getenv does.
        auto got = readSaltFilterSettings([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().what(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(got->capacity, c.want.capacity);
        EXPECT_DOUBLE_EQ(got->fpr, c.want.fpr);
        EXPECT_EQ(got->slots, c.want.slots);
    }
}

TEST(BloomFilter, HoldsEveryItemAndKeepsItsFalsePositiveRate) {
    BloomRing ring(1, 20000, 0.01);
    for (uint32_t i = 0; i < 20000; ++i) ring.Add(item(i));
    for (uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(ring.Test(item(i))) << i;
    int hits = 0;
    // 100000 items that were never added. With a 1% target about 1000 hits are expected, and the
    // limit is twice that.
    for (uint32_t i = 1000000; i < 1100000; ++i) hits += ring.Test(item(i)) ? 1 : 0;
    EXPECT_LT(hits, 2000);  // 1% expected; twice that is a sizing fault

    BloomFilter f(100000, 0.000001);
    EXPECT_GE(f.bits(), 2800000u);
    EXPECT_EQ(f.hashes(), 20);
}

TEST(BloomRing, ForgetsTheOldestGenerationWhenItComesRoundAgain) {
    // Three generations of capacity 10 each.
    BloomRing ring(3, 10, 1e-9);  // false positives would hide the forgetting
    // 11 salts fill a generation; the 12th starts the next one.
    for (uint32_t i = 0; i < 33; ++i) ring.Add(item(i));
    for (uint32_t i = 0; i < 33; ++i) EXPECT_TRUE(ring.Test(item(i))) << i;
    // The 34th salt wraps to the first generation, which is cleared before use.
    ring.Add(item(33));  // back to the first generation, cleared
    // Items 0 to 10 were in the cleared generation. Items 11 to 33 remain in the other two
    // generations or in the new one.
    for (uint32_t i = 0; i < 11; ++i) EXPECT_FALSE(ring.Test(item(i))) << i;
    for (uint32_t i = 11; i < 34; ++i) EXPECT_TRUE(ring.Test(item(i))) << i;
}

TEST(SaltFilterDeathTest, BadEnvironmentStopsTheProcess) {
    // With the threadsafe style the child re-executes the test binary, so each block's setenv
    // stays in its own child and leaves the parent's environment untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SHADOWSOCKS_SF_CAPACITY", "many", 1);
            SaltFilter();
        },
        testing::ExitedWithCode(1), "Invalid envrionment `SHADOWSOCKS_SF_CAPACITY` setting in saltfilter: many");
    EXPECT_EXIT(
        {
            setenv("SHADOWSOCKS_SF_SLOT", "-1", 1);
            SaltFilter();
        },
        testing::ExitedWithCode(1), "SHADOWSOCKS_SF_SLOT");
    // Capacity 0 makes SaltFilter() return null. Exit code 7 tells this case apart from a non-null
    // result (8) and from a settings failure (1).
    EXPECT_EXIT(
        {
            setenv("SHADOWSOCKS_SF_CAPACITY", "0", 1);
            std::exit(SaltFilter() == nullptr ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tarvex::shadowsocks
