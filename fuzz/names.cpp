// The name checks: domain names, the system user derived from one, e-mail addresses and update
// file names. The e-mail rule is checked against the regular expression that documents it.
#include <regex>

#include "agent/certs.hpp"
#include "agent/panel_update.hpp"
#include "agent/site_layout.hpp"
#include "common.hpp"
#include "proto/domain.hpp"

namespace {

bool userChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorna;
    const std::string_view text = fuzz::bytes(data, size);

    if (proto::validDomain(text)) {
        FUZZ_CHECK(text.size() >= 4 && text.size() <= 253);
        FUZZ_CHECK(text.find('.') != std::string_view::npos);
        // The system user of a valid domain is a valid Linux user name of at most 32 bytes.
        const std::string user = agent::sysUserOf(text);
        FUZZ_CHECK(user.size() <= 32);
        FUZZ_CHECK(user.starts_with("w_"));
        for (char c : user)
            FUZZ_CHECK(userChar(c));
    } else {
        (void)agent::sysUserOf(text);
    }

    static const std::regex email("^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}\\.[A-Za-z]{2,63}$");
    if (size <= 512) { // the regular expression engine recurses per character
        const std::string s(text);
        // certbot would read a leading '-' as an option.
        const bool expected = std::regex_match(s, email) && !s.starts_with('-');
        FUZZ_CHECK(agent::validEmail(text) == expected);
    } else {
        (void)agent::validEmail(text);
    }

    if (agent::validUpdateFileName(text)) {
        FUZZ_CHECK(text.ends_with(".zip"));
        FUZZ_CHECK(text.size() <= 124);
        FUZZ_CHECK(text.find('/') == std::string_view::npos);
        FUZZ_CHECK(text.size() > 4);
    }
    return 0;
}
