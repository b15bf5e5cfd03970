// An administrator's OpenSSH public key line into the agent's parser, and the same bytes as sshd -T
// output. A key the parser takes is written back as one clean line that parses to the same key.
#include "agent/sftp.hpp"
#include "common.hpp"

namespace {

bool hexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorna;
    const std::string_view text = fuzz::bytes(data, size);

    if (auto key = agent::parsePublicKey(text)) {
        const std::string line = agent::keyLine(*key);
        // What goes into the key file: one line, printable, beginning with the type itself.
        FUZZ_CHECK(line.starts_with(key->type + " "));
        for (char c : line)
            FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        FUZZ_CHECK(key->comment.size() <= 100);
        FUZZ_CHECK(key->info.id.size() == 16);
        for (char c : key->info.id)
            FUZZ_CHECK(hexDigit(c));
        FUZZ_CHECK(key->info.fingerprint.starts_with("SHA256:"));
        auto again = agent::parsePublicKey(line);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(agent::keyLine(*again) == line);
        FUZZ_CHECK(again->info.id == key->info.id && again->info.comment == key->info.comment);
    } else {
        FUZZ_CHECK(key.error().kind() == ErrorKind::refused);
    }

    const agent::SshdSettings sshd = agent::parseSshdSettings(text);
    FUZZ_CHECK(sshd.port >= 1 && sshd.port <= 65535);
    return 0;
}
