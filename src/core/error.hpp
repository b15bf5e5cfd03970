#pragma once
// Errors as values: a German message for people, optionally wrapping the error that caused it.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zorna {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    // The wrapped error, or nullptr.
    const Error* cause() const { return cause_.get(); }
    // True when this error or one of its causes has exactly this message.
    bool is(std::string_view message) const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps `cause`: the format's "{}" placeholders receive the arguments; the cause's message is
// appended where the last "{}" stands, like "%w". Example: wrap("Pool ungültig: {}", err).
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
