#pragma once
// The HTTP status of an error by its kind, in one table, so that rewording a message never
// changes a status.
#include "core/error.hpp"

namespace zorna::web {

// The status of the error's kind; `otherwise` (the endpoint's own) for a kind without one of
// its own, unspecified included.
int errorStatus(const Error& error, int otherwise);

} // namespace zorna::web
