/*
 * Searches an error's chain of causes for a message and turns errno values into errors.
 */
#include "core/error.hpp"

#include <cstring>

namespace zorna {

bool Error::is(std::string_view message) const {
    for (const Error* e = this; e; e = e->cause())
        if (e->message() == message)
            return true;
    return false;
}

Error errnoError(int err, std::string_view what) {
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(fmt::format("{}: {}", what, text));
}

} // namespace zorna
