#include "web/apt_setting.hpp"

namespace zorna::web {
namespace {

// Every member that reads is kept; one of the wrong type stays empty.
proto::Package decodePackage(const json& object) {
    proto::Package package;
    (void)readField(object, "name", package.name);
    (void)readField(object, "from", package.from);
    (void)readField(object, "to", package.to);
    (void)readField(object, "security", package.security);
    return package;
}

} // namespace

proto::AptResult decodeAptSetting(std::string_view text) {
    proto::AptResult result;
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object())
        return result;
    // Package by package, so that one garbled entry does not take the others with it.
    if (const json* packages = findKey(*parsed, "packages"); packages && packages->is_array())
        for (const json& item : *packages)
            result.packages.push_back(decodePackage(item));
    (void)readField(*parsed, "reboot_required", result.rebootRequired);
    (void)readField(*parsed, "checked", result.checked);
    return result;
}

} // namespace zorna::web
