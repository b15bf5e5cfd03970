#pragma once
// The commands of the executable. Each returns an error for the entry point to print, or
// Outcome::usage when its arguments are wrong (the entry point prints the usage text, status 2).
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zorna::cmd {

// usageShown: the command printed a usage text of its own (status 2 without the main one).
enum class Outcome { done, usage, usageShown };
using Args = std::vector<std::string>; // the arguments after the command's own name

Result<Outcome> serve(const Args& args);
Result<Outcome> agent(const Args& args);
Result<Outcome> update(const Args& args);  // exactly one argument, checked by the entry point
Result<Outcome> inspect(const Args& args); // exactly one argument, checked by the entry point
Result<Outcome> admin(const Args& args);
Result<Outcome> backup(const Args& args);

// The version line with its newline, the first line of every usage text.
std::string versionLine();

} // namespace zorna::cmd
