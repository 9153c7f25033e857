/*
 * Tests the HTTP sniffer. beginWithHTTPMethod compares the first letters of the input, ignoring
 * case, with a table of methods. Sniff then finds a Host header before the headers end and turns
 * its value into a lowercase host:port through ParseHost. Input that might still become a request
 * gives ErrUndecided, so the sniffer can be asked again once more bytes arrive.
 */
#include <gtest/gtest.h>

#include "sniff_helpers.h"
#include "sniffer/http/host.h"
#include "sniffer/http/sniffer.h"

namespace tarvex::sniffer::http {
namespace {

using testing::span;

// A method matches when the input starts with it, ignoring case. The walk stops as undecided at
// the first method longer than the input, so ErrNotHTTPMethod comes only once the input is longer
// than every method tried without a match.
TEST(HTTPMethod, Table) {
    const std::pair<std::string_view, const Error*> cases[] = {
        {"", &ErrUndecided},
        {"G", &ErrUndecided},
        {"GE", &ErrUndecided},
        {"get", nullptr},
        {"GETX", nullptr},  // only the method's letters are compared
        {"pOsT /", nullptr},
        {"HEAD", nullptr},
        {"PUT", &ErrUndecided},  // "post" comes first and is longer
        {"PUT /", nullptr},
        {"delete", nullptr},
        {"OPTIONS *", nullptr},
        {"CONNECT a:443", nullptr},
        {"TRACE", &ErrUndecided},  // "delete" comes first and is longer
        {"TRACE / HTTP/1.1", nullptr},
        {"XYZ", &ErrUndecided},           // shorter than "post": it might still be one
        {"ABCD", &ErrUndecided},          // the table reaches "delete", which is longer
        {"ABCDEF", &ErrUndecided},        // "options" is longer still
        {"ABCDEFG", &ErrNotHTTPMethod},   // longer than every method, none matched
        {std::string_view("\x16\x03\x01\x02\x00\x01\x00", 7), &ErrNotHTTPMethod},
        {"PATCH / HTTP/1.1", &ErrNotHTTPMethod},
    };
    for (auto [in, want] : cases) {
        SCOPED_TRACE(in);
        Result<void> got = beginWithHTTPMethod(span(in));
        if (want == nullptr) {
            EXPECT_TRUE(got) << got.error().what();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *want) << got.error().what();
        }
    }
}

// domain holds the expected result domain when error is null.
struct SniffCase {
    std::string_view name;
    std::string_view in;
    std::string_view domain;  // the result's, when there is one
    const Error* error;       // else
};

// Host keys need the colon right after them, and values lose surrounding spaces and tabs. A later
// good Host replaces an earlier one, but a bad value returns its error at once. A "\n\n" ends the
// search, while a "\r\n" empty line does not.
TEST(HTTPSniff, Cases) {
    const SniffCase cases[] = {
        {"host without port", "GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", "example.com:80", nullptr},
        {"host with port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "example.com:8080", nullptr},
        {"empty port", "GET / HTTP/1.1\r\nHost: example.com:\r\n\r\n", "example.com:80", nullptr},
        {"blank value", "GET / HTTP/1.1\r\nHost:  \t\r\n\r\n", ":80", nullptr},
        {"key in any case", "post /x HTTP/1.0\nhOsT:\ta.b\n\n", "a.b:80", nullptr},
        {"last host counts", "GET / HTTP/1.1\r\nHost: one\r\nHost: two:81\r\n\r\n", "two:81", nullptr},
        {"bracketed v6 with port", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]:8080\r\n\r\n", "2001:db8::1:8080", nullptr},
        {"bracketed v6 without port", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "[::1]:80", nullptr},
        {"unfinished last line counts", "GET / HTTP/1.1\r\nHost: exa", "exa:80", nullptr},
        {"host after other headers", "GET / HTTP/1.1\r\nUser-Agent: x\r\nno colon line\r\nHost: h\r\n\r\n", "h:80", nullptr},
        {"a bare CR line is not the end", "GET / HTTP/1.1\r\n\r\nHost: h\r\n\r\n", "h:80", nullptr},
        {"port not a number", "GET / HTTP/1.1\r\nHost: example.com:http\r\n\r\n", "", &ErrPortSyntax},
        {"two colons", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "", &ErrTooManyColons},
        {"bad host ends the sniff at once", "GET / HTTP/1.1\r\nHost: a:b:c\r\nHost: ok\r\n\r\n", "", &ErrTooManyColons},
        {"space before colon is another header", "GET / HTTP/1.1\r\nHost : example.com\r\n\r\n", "", &ErrUndecided},
        {"headers end before host", "GET / HTTP/1.1\n\nHost: example.com\n\n", "", &ErrUndecided},
        {"request line only", "GET / HTTP/1.1", "", &ErrUndecided},
        {"method prefix without host", "GETX", "", &ErrUndecided},
        {"two letters", "GE", "", &ErrUndecided},
        {"not a method", "HELLO WORLD", "", &ErrNotHTTPMethod},
        {"the request line is never a header", "GET Host: x\r\n\r\n", "", &ErrUndecided},
    };
    for (const SniffCase& c : cases) {
        SCOPED_TRACE(c.name);
        SniffAnswer got = Sniff(span(c.in));
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << got.error().what();
            ASSERT_TRUE(*got);
            EXPECT_EQ((*got)->Protocol(), "http");
            EXPECT_EQ((*got)->Domain(), c.domain);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error) << got.error().what();
        }
    }
}

// Every prefix ending before the Host value is undecided; from there on each prefix gives an http
// result.
TEST(HTTPSniff, EveryPrefixOfARequestIsUndecidedOrTheResult) {
    const std::string_view request = "GET /index.html HTTP/1.1\r\nUser-Agent: t\r\nHost: www.Example.org:8443\r\nAccept: */*\r\n\r\n";
    // At n equal to valueStart the value is empty and the domain is ":80"; a value cut right after
    // the colon also gets port 80, so only the host part is compared until the line ends.
    const size_t valueStart = request.find("Host:") + 5;
    const size_t lineEnd = request.find('\n', valueStart);
    for (size_t n = 0; n <= request.size(); ++n) {
        SCOPED_TRACE(n);
        SniffAnswer got = Sniff(span(request.substr(0, n)));
        if (n < valueStart) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), ErrUndecided);
            continue;
        }
        // An unfinished Host line is read as it stands: a cut value gives a cut host.
        ASSERT_TRUE(got) << got.error().what();
        const std::string domain = (*got)->Domain();
        EXPECT_EQ((*got)->Protocol(), "http");
        // Once the newline is included, the full value is lowercased with its port 8443.
        if (n >= lineEnd) {
            EXPECT_EQ(domain, "www.example.org:8443");
        } else {
            const std::string_view host = std::string_view(domain).substr(0, domain.find(':'));
            EXPECT_TRUE(std::string_view("www.example.org").starts_with(host)) << domain;
        }
    }
}

}  // namespace
}  // namespace tarvex::sniffer::http
