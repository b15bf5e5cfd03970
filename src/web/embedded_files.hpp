#pragma once
// The browser application, built into the program from static/.
#include <span>
#include <string_view>

namespace zorna::web {

struct EmbeddedFile {
    std::string_view path; // "/index.html", "/app.js", ...
    std::string_view data;
};

// Sorted by path.
std::span<const EmbeddedFile> embeddedFiles();

} // namespace zorna::web
