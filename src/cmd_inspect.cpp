/*
 * Refuses each call with a fixed error, whatever the arguments.
 */
#include "commands.hpp"

namespace zorna::cmd {

Result<Outcome> inspect(const Args&) { return fail("der Befehl inspect ist in diesem Stand noch nicht verfügbar"); }

} // namespace zorna::cmd
