/*
 * Table tests for the HTTP host helpers. SplitHostPort cuts an input into host and port following
 * bracket and colon rules, and ParsePort reads a signed 64-bit decimal. ParseHost joins the two
 * into a host:port string and falls back to a default port.
 */
#include <gtest/gtest.h>

#include "sniffer/http/host.h"

namespace tarvex::sniffer::http {
namespace {

// Each case gives either the expected host and port or, when error is non-null, the error
// SplitHostPort must return.
struct SplitCase {
    std::string_view in;
    std::string_view host, port;  // when split succeeds
    const Error* error;           // else
};

TEST(SplitHostPort, Cases) {
    // Empty hosts and empty ports are accepted, brackets are stripped from the host, and a colon
    // is required even after a closing bracket.
    const SplitCase cases[] = {
        {"example.com:80", "example.com", "80", nullptr},
        {"example.com:", "example.com", "", nullptr},
        {":8080", "", "8080", nullptr},
        {":", "", "", nullptr},
        {"[::1]:443", "::1", "443", nullptr},
        {"[::1]:", "::1", "", nullptr},
        {"[]:1", "", "1", nullptr},
        {"example.com", "", "", &ErrMissingPort},
        {"", "", "", &ErrMissingPort},
        {"[::1]", "", "", &ErrMissingPort},
        {"[::1]x:80", "", "", &ErrMissingPort},  // the bracket is followed by neither end nor colon
        {"[::1", "", "", &ErrMissingBracket},
        {"[::1]:80:90", "", "", &ErrTooManyColons},
        {"a:b:c", "", "", &ErrTooManyColons},
        {"::1", "", "", &ErrTooManyColons},
        {"a[b:80", "", "", &ErrUnexpectedOpenBracket},
        {"[a[b]:80", "", "", &ErrUnexpectedOpenBracket},
        {"a]b:80", "", "", &ErrUnexpectedCloseBracket},
        {"[ab]:8]0", "", "", &ErrUnexpectedCloseBracket},
        {"]", "", "", &ErrMissingPort},  // no colon: nothing else is looked at
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.in);
        Result<HostPort> got = SplitHostPort(c.in);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error) << got.error().what();
        } else {
            ASSERT_TRUE(got) << got.error().what();
            EXPECT_EQ(got->host, c.host);
            EXPECT_EQ(got->port, c.port);
        }
    }
}

// ParsePort takes an optional sign and then decimal digits, with no 0 to 65535 check: "99999" and
// "-1" pass, and only values outside int64 fail.
TEST(ParsePort, SignsDigitsAndRange) {
    const std::pair<std::string_view, int64_t> good[] = {
        {"80", 80}, {"0080", 80}, {"+80", 80}, {"-1", -1}, {"0", 0}, {"99999", 99999},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
    };
    for (auto [in, want] : good) {
        Result<int64_t> got = ParsePort(in);
        ASSERT_TRUE(got) << in;
        EXPECT_EQ(*got, want) << in;
    }
    // Whitespace, underscores and a hex prefix are syntax errors; a value one past INT64_MAX, or
    // one below INT64_MIN, or of any greater length gives ErrPortRange instead.
    const std::pair<std::string_view, const Error*> bad[] = {
        {"", &ErrPortSyntax}, {"+", &ErrPortSyntax}, {"-", &ErrPortSyntax}, {"+-5", &ErrPortSyntax},
        {"8o", &ErrPortSyntax}, {" 80", &ErrPortSyntax}, {"1_000", &ErrPortSyntax}, {"0x50", &ErrPortSyntax},
        {"9223372036854775808", &ErrPortRange}, {"-9223372036854775809", &ErrPortRange},
        {"123456789012345678901234567890", &ErrPortRange},
    };
    for (auto [in, want] : bad) {
        Result<int64_t> got = ParsePort(in);
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error(), *want) << in;
    }
}

// When SplitHostPort reports ErrMissingPort, the whole input is kept and the default port
// appended, so "" gives ":80" and "[::1]x:5" gives "[::1]x:5:80"; a parsed port is printed back as
// a number, so "+443" becomes "443".
TEST(ParseHost, Cases) {
    const std::pair<std::string_view, std::string_view> good[] = {
        {"example.com", "example.com:80"},
        {"example.com:8080", "example.com:8080"},
        {"example.com:", "example.com:80"},
        {"", ":80"},
        {"[2001:db8::1]:8080", "2001:db8::1:8080"},  // brackets dropped with a port
        {"[2001:db8::1]", "[2001:db8::1]:80"},       // and kept without one
        {"[::1]x:5", "[::1]x:5:80"},
        {"host:+443", "host:443"},
        {"host:-1", "host:-1"},
        {"host:99999", "host:99999"},  // no range check
    };
    for (auto [in, want] : good) {
        Result<std::string> got = ParseHost(in, 80);
        ASSERT_TRUE(got) << in << ": " << got.error().what();
        EXPECT_EQ(*got, want) << in;
    }
    // The second argument is the default port.
    EXPECT_EQ(ParseHost("example.com", 443).value(), "example.com:443");

    // Errors from splitting and from ParsePort come back unchanged.
    const std::pair<std::string_view, const Error*> bad[] = {
        {"example.com:http", &ErrPortSyntax}, {"a:b:c", &ErrTooManyColons}, {"[::1", &ErrMissingBracket},
        {"a]:1", &ErrUnexpectedCloseBracket}, {"host:9223372036854775808", &ErrPortRange},
    };
    for (auto [in, want] : bad) {
        Result<std::string> got = ParseHost(in, 80);
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error(), *want) << in;
    }
}

}  // namespace
}  // namespace tarvex::sniffer::http
