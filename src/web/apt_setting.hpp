#pragma once
// The stored result of the last package check ("apt_result"), as the dashboard and the updates
// page show it.
#include <string_view>

#include "proto/records.hpp"

namespace zorna::web {

// Decodes the setting's JSON text. Nothing is reported: a member of the wrong type stays empty
// and the others are kept; unreadable text gives an empty record.
proto::AptResult decodeAptSetting(std::string_view text);

} // namespace zorna::web
