#include "web/apt_setting.hpp"

namespace zorna::web {

proto::AptResult decodeAptSetting(std::string_view text) {
    proto::AptResult result;
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object())
        return result;
    (void)readField(*parsed, "packages", result.packages);
    (void)readField(*parsed, "reboot_required", result.rebootRequired);
    (void)readField(*parsed, "checked", result.checked);
    return result;
}

} // namespace zorna::web
