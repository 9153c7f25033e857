/*
 * Checks that wrap joins messages as "outer > inner" while is() and cause() follow the wrapped
 * error's identity rather than its text. Also checks that Result holds either a value or an error.
 */
#include <gtest/gtest.h>

#include "common/error.h"

namespace tarvex {
namespace {

const Error kSentinel("blocked conn");

TEST(Error, WrapKeepsTextAndCauseIdentity) {
    Error copy = kSentinel;
    Error wrapped = wrap("get node config", wrap("http get", copy));
    EXPECT_EQ(wrapped.what(), "get node config > http get > blocked conn");
    EXPECT_TRUE(wrapped.is(kSentinel));
    // Two wraps deep, cause().cause() reaches the copy, which compares equal to kSentinel.
    EXPECT_TRUE(wrapped.cause().cause() == kSentinel);
    // Same text is not the same error.
    EXPECT_FALSE(Error("blocked conn").is(kSentinel));
    EXPECT_FALSE(kSentinel.hasCause());
}

TEST(Error, ResultCarriesValueOrError) {
    auto f = [](bool ok) -> Result<int> {
        if (!ok) return fail(errorf("bad {}", 7));
        return 3;
    };
    EXPECT_EQ(*f(true), 3);
    EXPECT_EQ(f(false).error().what(), "bad 7");
}

}  // namespace
}  // namespace tarvex
