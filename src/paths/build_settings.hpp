#pragma once
// What the build was configured with. The values live in one generated file, so that a build at
// another version or level compiles that file again and nothing else.
#include <string_view>

namespace zorna::build {
extern const std::string_view displayName;
extern const std::string_view slug;
extern const std::string_view version;
extern const std::string_view level;     // decimal text; compared as a number
extern const std::string_view updateKey; // base64 Ed25519, may be empty
} // namespace zorna::build
