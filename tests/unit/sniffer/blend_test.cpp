/*
 * Tests BlendSniffer with scripted sniffers that answer from a fixed list and count their calls.
 * The blend asks its candidates in order and returns the first non-empty result. It drops a
 * candidate that rejects, returns an empty result or returns a wrapped undecided error, and keeps
 * only plain undecided ones for the next, longer input. Once no candidate is left, it answers with
 * the shared unknown result.
 */
#include <gtest/gtest.h>

#include "sniff_helpers.h"
#include "sniffer/blend.h"
#include "sniffer/unknown.h"

namespace tarvex::sniffer {
namespace {

using testing::span;

// Any error other than a plain ErrUndecided counts as a rejection for the blend.
const Error kNotMine{"not mine"};

// A result with a fixed protocol.
class Named final : public SniffedResult {
public:
    explicit Named(std::string p) : p_(std::move(p)) {}
    std::string Domain() const override { return "d"; }
    std::string Protocol() const override { return p_; }

private:
    std::string p_;
};

// Answers from a script, one answer per call (the last one repeats), and counts its calls.
class Scripted final : public Sniffer {
public:
    // Found yields a Named result, Nothing is a success holding a null pointer, and
    // UndecidedWrapped hides ErrUndecided inside another error.
    enum Kind { Undecided, Reject, Found, Nothing, UndecidedWrapped };
    Scripted(std::string name, std::vector<Kind> answers) : name_(std::move(name)), answers_(std::move(answers)) {}

    SniffAnswer Sniff(std::span<const uint8_t>) override {
        // The index is clamped to the last entry, so a two-entry script answers entries 0, 1, 1, 1
        // and so on; the script must not be empty.
        Kind k = answers_[std::min(calls, answers_.size() - 1)];
        ++calls;
        switch (k) {
            case Undecided: return fail(ErrUndecided);
            case Reject: return fail(kNotMine);
            case Found: return std::make_shared<Named>(name_);
            case Nothing: return std::shared_ptr<SniffedResult>();
            case UndecidedWrapped: return fail(wrap("inner", ErrUndecided));
        }
        // Reached only if k holds a value outside the enum.
        return fail(kNotMine);
    }
    size_t calls = 0;

private:
    std::string name_;
    std::vector<Kind> answers_;
};

TEST(BlendSniffer, FirstResultWinsAndLaterCandidatesAreNotAsked) {
    Scripted a("a", {Scripted::Undecided}), b("b", {Scripted::Found}), c("c", {Scripted::Found});
    BlendSniffer blend{&a, &b, &c};
    SniffAnswer got = blend.Sniff(span("x"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Protocol(), "b");
    // c is never asked because b already produced a result.
    EXPECT_EQ(c.calls, 0u);
}

TEST(BlendSniffer, RejectedCandidatesAreNotAskedAgain) {
    Scripted a("a", {Scripted::Reject}), b("b", {Scripted::Undecided, Scripted::Found}),
        c("c", {Scripted::Nothing, Scripted::Found}), d("d", {Scripted::UndecidedWrapped, Scripted::Found});
    BlendSniffer blend{&a, &b, &c, &d};
    SniffAnswer first = blend.Sniff(span("x"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ErrUndecided);
    // After the first call a has rejected, b is undecided, c returned an empty result and d a
    // wrapped error, so only b stays.
    EXPECT_EQ(blend.candidates(), 1u);  // only the plain undecided answer keeps a candidate

    SniffAnswer second = blend.Sniff(span("xy"));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->Protocol(), "b");
    // a, c and d keep their single call: the second Sniff asks only b, whose script now answers
    // Found.
    EXPECT_EQ(a.calls, 1u);
    EXPECT_EQ(c.calls, 1u);
    EXPECT_EQ(d.calls, 1u);
}

TEST(BlendSniffer, NoCandidateLeftIsTheUnknownResult) {
    Scripted a("a", {Scripted::Reject}), b("b", {Scripted::Nothing});
    BlendSniffer blend{&a, &b};
    SniffAnswer got = blend.Sniff(span("x"));
    ASSERT_TRUE(got);
    // The unknown result is one shared instance, so it is compared by pointer.
    EXPECT_EQ(got->get(), unknown::Instance().get());
    EXPECT_EQ((*got)->Protocol(), "unknown");
    EXPECT_EQ((*got)->Domain(), "");

    // With no candidates at all the very first call already gives the unknown result.
    BlendSniffer empty{};
    SniffAnswer none = empty.Sniff(span("x"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->get(), unknown::Instance().get());
}

TEST(SniffErrors, TextsAndIdentity) {
    EXPECT_EQ(ErrUndecided.what(), "not enough information for making a decision");
    EXPECT_EQ(ErrSniffTimeout.what(), "timeout on sniffing");
}

}  // namespace
}  // namespace tarvex::sniffer
