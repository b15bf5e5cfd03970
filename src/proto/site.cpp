/*
 * Reads PHP settings from JSON, writes them back and checks their values, driven by the phpLimits
 * table, whose member pointers tie each name to its field. readJson judges only names and types,
 * so its result still has to go through one of the two check functions. Both of those run the same
 * tests and differ only in how they word a value out of its bounds.
 */
#include "proto/site.hpp"

#include <fmt/format.h>

namespace zorna::proto {
namespace {

constexpr std::string_view postBelowUpload =
    "post_max_size muss mindestens so groß sein wie upload_max_filesize";

std::unexpected<Error> invalidSetting(std::string_view name) {
    return fail(ErrorKind::refused, fmt::format("ungültige PHP-Einstellung {}", name));
}

const PhpLimit* limitNamed(std::string_view name) {
    for (const PhpLimit& limit : phpLimits)
        if (limit.name == name)
            return &limit;
    return nullptr;
}

// The first value out of its bounds, or nullptr.
const PhpLimit* outOfBounds(const PhpSettings& settings) {
    for (const PhpLimit& limit : phpLimits) {
        const std::optional<int64_t>& value = settings.*limit.member;
        // Both bounds are inclusive and an absent value passes: for memory_limit 32 and 2048 are
        // accepted, 31 is not.
        if (value && (*value < limit.min || *value > limit.max))
            return &limit;
    }
    return nullptr;
}

// Equal sizes pass. With either value absent nothing is compared, so an upload size of 500 on its
// own is accepted.
bool postBelowUploadSize(const PhpSettings& settings) {
    return settings.postMaxSize && settings.uploadMaxFilesize &&
           *settings.postMaxSize < *settings.uploadMaxFilesize;
}

} // namespace

Result<> readJson(const json& object, PhpSettings& out) {
    if (!object.is_object())
        return fail(ErrorKind::refused, "PHP-Einstellungen: Objekt erwartet");
    // Filled apart from out, so a refusal halfway leaves out untouched. On success out is replaced
    // whole: names the object lacks become absent.
    PhpSettings read;
    for (const auto& [name, value] : object.items()) {
        if (value.is_null()) {
            if (!limitNamed(name) && name != phpDisplayErrors)
                return invalidSetting(name);
            continue;
        }
        if (name == phpDisplayErrors) {
            if (!value.is_boolean())
                return invalidSetting(name);
            read.displayErrors = value.get<bool>();
            continue;
        }
        const PhpLimit* limit = limitNamed(name);
        // A number written as 256.0 is a float to the JSON library and is refused too.
        if (!limit || !value.is_number_integer())
            return invalidSetting(name);
        // An unsigned value beyond int64_t's range is out of every bound.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
            read.*limit->member = INT64_MAX;
        else
            read.*limit->member = value.get<int64_t>();
    }
    out = read;
    return {};
}

ojson toJson(const PhpSettings& settings) {
    ojson out = ojson::object();
    // emplace_back appends without looking for an existing key, which holds only while the table's
    // names and phpDisplayErrors all differ.
    auto& members = out.get_ref<ojson::object_t&>();
    for (const PhpLimit& limit : phpLimits)
        if (const std::optional<int64_t>& value = settings.*limit.member)
            members.emplace_back(std::string(limit.name), *value);
    if (settings.displayErrors)
        members.emplace_back(std::string(phpDisplayErrors), *settings.displayErrors);
    return out;
}

Result<> checkPhpSettings(const PhpSettings& settings) {
    if (const PhpLimit* limit = outOfBounds(settings))
        return fail(ErrorKind::refused, fmt::format("{} muss zwischen {} und {} liegen",
                                                    limit->name, limit->min, limit->max));
    if (postBelowUploadSize(settings))
        return fail(ErrorKind::refused, std::string(postBelowUpload));
    return {};
}

Result<> checkPhpSettingsSent(const PhpSettings& settings) {
    if (const PhpLimit* limit = outOfBounds(settings))
        return invalidSetting(limit->name);
    if (postBelowUploadSize(settings))
        return fail(ErrorKind::refused, std::string(postBelowUpload));
    return {};
}

} // namespace zorna::proto
