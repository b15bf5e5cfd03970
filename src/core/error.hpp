#pragma once
// Errors as values: a German message for people, optionally wrapping the error that caused it,
// and a kind for the few callers that act on what went wrong rather than show it.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zorna {

// What went wrong, for a caller that chooses a status or a branch by it. Set where the error is
// made; the message may be reworded freely, the kind may not change. Most errors need none.
enum class ErrorKind {
    unspecified, // nothing to tell apart: the caller's own handling
    notFound,    // what the request names does not exist
    exists,      // what the request would create is there already
    refused,     // the request itself is unacceptable, whichever operation it reached
    unavailable, // a service the request needs is not installed
    conflict,    // the system's state does not allow it now: not set up, or busy with another
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::unspecified)
        : message_(std::move(message)), kind_(kind) {}
    // Wrapping keeps the cause's kind: the context added does not change what went wrong.
    Error(std::string message, Error cause)
        : message_(std::move(message)), kind_(cause.kind_),
          cause_(std::make_shared<Error>(std::move(cause))) {}
    // A wrapper that does change it names its own kind.
    Error(std::string message, Error cause, ErrorKind kind)
        : message_(std::move(message)), kind_(kind),
          cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    // The wrapped error, or nullptr.
    const Error* cause() const { return cause_.get(); }
    // True when this error or one of its causes has exactly this message.
    bool is(std::string_view message) const;

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::unspecified;
    std::shared_ptr<const Error> cause_;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps `cause`: the format's "{}" placeholders receive the arguments; the cause's message is
// appended where the last "{}" stands, like "%w"; the kind is the cause's. Example:
// wrap("Pool ungültig: {}", err).
template <class... Args>
Error wrap(fmt::format_string<Args..., const std::string&> format, const Error& cause,
           Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)..., cause.message()), cause);
}

// The system's text for an errno value after `what`: errnoError(ENOENT, "open /x") gives
// "open /x: No such file or directory".
Error errnoError(int err, std::string_view what);

} // namespace zorna

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define TRY(expr)                                                                                  \
    __extension__({                                                                                \
        auto&& try_result_ = (expr);                                                               \
        if (!try_result_)                                                                          \
            return std::unexpected(std::move(try_result_).error());                                \
        std::move(try_result_).value();                                                            \
    })
