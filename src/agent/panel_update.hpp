#pragma once
// The agent's panel-update actions: "panel.update" starts the installer as a transient service
// of its own, "panel.updatelog" returns the end of its log.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "proto/records.hpp"

namespace zorna::agent {

inline constexpr std::string_view errBadFileName = "ungültiger Dateiname";
inline constexpr std::string_view errUpdateFileMissing = "Update-Datei nicht gefunden";
inline constexpr size_t updateLogTail = 20000;

// One to 120 letters, digits, ".", "_" or "-", then ".zip".
bool validUpdateFileName(std::string_view name);

// The last `limit` bytes of the file at `path`; "" when it is missing or unreadable.
std::string fileTail(const std::string& path, size_t limit);

// The actions "panel.update" and "panel.updatelog".
Result<proto::UpdateStarted> panelUpdate(const proto::UpdateParams& p);
Result<proto::UpdateLog> panelUpdateLog();

} // namespace zorna::agent
