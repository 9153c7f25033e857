// Error values and Result<T>: errors travel as values, never as exceptions across modules.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvex {

// An error with its full text and, when it wraps another error, that error as its cause.
// Copies share one node, so a sentinel compares by identity through every copy.
class Error {
public:
    explicit Error(std::string text) : node_(std::make_shared<Node>(std::move(text), nullptr)) {}
    Error(std::string text, const Error& cause)
        : node_(std::make_shared<Node>(std::move(text), cause.node_)) {}

    // The whole text, including the texts of wrapped errors.
    const std::string& what() const noexcept { return node_->text; }

    // The wrapped error, if any.
    bool hasCause() const noexcept { return node_->cause != nullptr; }
    Error cause() const { return Error(node_->cause); }

    // True when this error or any error it wraps is `target` itself (identity, not text).
    bool is(const Error& target) const noexcept {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
            if (n == target.node_.get()) return true;
        }
        return false;
    }

    // Same error object (identity).
    bool operator==(const Error& other) const noexcept { return node_ == other.node_; }

private:
    struct Node {
        Node(std::string t, std::shared_ptr<const Node> c) : text(std::move(t)), cause(std::move(c)) {}
        std::string text;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A new error from a format string.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` as "context > cause", keeping it as the cause (the "%w" form).
inline Error wrap(std::string_view context, const Error& cause) {
    return Error(fmt::format("{} > {}", context, cause.what()), cause);
}

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tarvex
