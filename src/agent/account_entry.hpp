#pragma once
// One way to call the reentrant account database lookups (getpwnam_r, getgrnam_r, getspnam_r):
// a buffer that grows while the entry does not fit, and "no such name" told apart from a failure.
#include <cerrno>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zorna::agent {

// The lookups report "no such name" as success without an entry (some implementations as one
// of these codes).
inline bool noSuchAccountEntry(int err) {
    return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
}

// What `take` makes of the entry named `name`; absent where there is none. `what` names the
// lookup in the error.
template <class Entry, class Lookup, class Take>
auto lookupAccountEntry(const std::string& name, Lookup lookup, Take take, const char* what)
    -> Result<std::optional<decltype(take(std::declval<const Entry&>()))>> {
    using Out = std::optional<decltype(take(std::declval<const Entry&>()))>;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int err = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (err == ERANGE && buf.size() < (size_t{1} << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err == EINTR)
            continue;
        if (found)
            return Out(take(*found));
        if (noSuchAccountEntry(err))
            return Out();
        return std::unexpected(errnoError(err, std::string(what) + " " + name));
    }
}

} // namespace zorna::agent
