#pragma once
// Internationalised domain names: the ASCII form that is stored and sent to the agent, and the
// Unicode form people read. IDNA 2008 with the UTS #46 mapping, non-transitional ("faß.de" stays
// its own name instead of becoming "fass.de").
#include <optional>
#include <string>
#include <string_view>

namespace zorna::web {

// The ASCII form of a name typed with Unicode characters or "xn--" labels, or nullopt where IDNA
// refuses it. A name of plain ASCII labels comes back unchanged: the domain-name rule alone
// judges it, as it always has. The result still has to pass that rule.
std::optional<std::string> asciiDomain(std::string_view name);

// The Unicode form of a stored name with an "xn--" label, or nullopt for a name without one and
// for labels that are no valid IDNA.
std::optional<std::string> unicodeDomain(std::string_view name);

} // namespace zorna::web
