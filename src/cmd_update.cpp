/*
 * Installs the package named by the first argument, passing on failures.
 */
#include "commands.hpp"
#include "update/install.hpp"

namespace zorna::cmd {

Result<Outcome> update(const Args& args) {
    TRY(update::install(args.at(0)));
    return Outcome::done;
}

} // namespace zorna::cmd
