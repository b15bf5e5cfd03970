#include "web/apt_setting.hpp"

namespace zorna::web {

proto::AptResult decodeAptSetting(std::string_view text) {
    proto::AptResult result;
    // Field by field and package by package, so that one garbled entry does not take the others
    // with it.
    if (auto parsed = parseJson(text))
        readKept(*parsed, result);
    return result;
}

} // namespace zorna::web
