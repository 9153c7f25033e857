/*
 * Checks salt generation and replay detection. A server salt generator marks each salt with a
 * check tied to its secret, so only the same secret recognises it. The random generator recognises
 * nothing as its own. ReplayCache keeps salts per user key in an active set and an archive,
 * swapping them when the active set is full, and capacity 0 or a null cache turns replay checks
 * off.
 */
#include <gtest/gtest.h>

#include "shadowsocks/replay.h"
#include "shadowsocks/salt.h"

namespace tarvex::shadowsocks {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ServerSalt, MarksAreRecognisedOnlyByTheirOwnSecret) {
    auto mine = NewServerSaltGenerator("secret-a");
    auto other = NewServerSaltGenerator("secret-b");
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> salt(32);
        // GetSalt fills the whole 32-byte buffer, and the same generator must accept the result.
        ASSERT_TRUE(mine->GetSalt(salt));
        EXPECT_TRUE(mine->IsServerSalt(salt));
        EXPECT_FALSE(other->IsServerSalt(salt));
        EXPECT_FALSE(RandomSaltGenerator()->IsServerSalt(salt));
        // Any changed byte, in the random prefix or in the mark, breaks it.
        for (size_t i : {size_t{0}, size_t{27}, size_t{28}, size_t{31}}) {
            std::vector<uint8_t> changed = salt;
            changed[i] ^= 0x01;
            EXPECT_FALSE(mine->IsServerSalt(changed)) << i;
        }
    }
}

TEST(ServerSalt, ShortSalts) {
    auto gen = NewServerSaltGenerator("s");
    std::vector<uint8_t> tiny(3);
    auto r = gen->GetSalt(tiny);
    ASSERT_FALSE(r);
    // Four bytes is the minimum. A shorter buffer is refused by GetSalt and never recognised by
    // IsServerSalt.
    EXPECT_EQ(r.error().what(), "Salt is too short: 3 < 4");
    EXPECT_FALSE(gen->IsServerSalt(tiny));
    // Exactly 4 bytes: an empty prefix still gets a mark.
    std::vector<uint8_t> four(4);
    ASSERT_TRUE(gen->GetSalt(four));
    EXPECT_TRUE(gen->IsServerSalt(four));
}

TEST(ServerSalt, RandomSaltsDiffer) {
    std::vector<uint8_t> a(16), b(16);
    ASSERT_TRUE(RandomSaltGenerator()->GetSalt(a));
    ASSERT_TRUE(RandomSaltGenerator()->GetSalt(b));
    EXPECT_NE(a, b);
}

TEST(ReplayCache, CapacityTwoSequence) {
    // Add returns true for a salt not seen before and false for a replay.
    ReplayCache cache(2);
    const auto A = bytes("salt-A"), B = bytes("salt-B"), C = bytes("salt-C"), D = bytes("salt-D");
    struct Step {
        const std::vector<uint8_t>* salt;
        bool fresh;
    } steps[] = {
        {&A, true}, {&B, true}, {&A, false},  // A is still active
        {&C, true},                           // swap: archive {A, B}, active {C}
        {&A, false},                          // found in the archive, put back into active
        {&D, true},                           // swap: archive {C, A}, active {D}
        {&B, true},                           // forgotten
    };
    int i = 0;
    for (const Step& s : steps) EXPECT_EQ(cache.Add("user", *s.salt), s.fresh) << "step " << i++;
}

TEST(ReplayCache, OffWhenCapacityZeroOrMissing) {
    ReplayCache off(0);
    EXPECT_TRUE(off.Add("u", bytes("s")));
    EXPECT_TRUE(off.Add("u", bytes("s")));
    // A null cache pointer counts as "off", so every salt is fresh.
    EXPECT_TRUE(addToReplayCache(nullptr, "u", bytes("s")));
}

TEST(ReplayCache, HashIsPerKey) {
    // The exact expected values pin the hash, so any change to preHash shows here. The inequality
    // shows that the key takes part in it.
    EXPECT_EQ(preHash("", bytes("\x01\x02\x03\x04\x10")), 0x11020304u);
    EXPECT_EQ(preHash("ab", bytes("")), 0x61620000u);
    EXPECT_NE(preHash("1", bytes("salt")), preHash("2", bytes("salt")));
    ReplayCache cache(10);
    // The same salt under two keys counts as fresh twice. Only the repeat under key "1" is a
    // replay.
    EXPECT_TRUE(cache.Add("1", bytes("salt")));
    EXPECT_TRUE(cache.Add("2", bytes("salt")));
    EXPECT_FALSE(cache.Add("1", bytes("salt")));
}

}  // namespace
}  // namespace tarvex::shadowsocks
