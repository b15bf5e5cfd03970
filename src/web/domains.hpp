#pragma once
// The look-up every endpoint below /api/domains/{name} starts with.
#include <optional>
#include <string_view>

#include "store/store.hpp"
#include "web/panel.hpp"

namespace zorna::web {

inline constexpr std::string_view errDomainNotFound = "Domain nicht gefunden";

// A copy of the stored domain named exactly by the path's {name}, taken in one View; without
// one, the answer is 404 "Domain nicht gefunden" and nullopt comes back.
std::optional<store::Domain> findOrAnswer404(PanelState& panel, http::Request& request,
                                             http::Response& response);

} // namespace zorna::web
