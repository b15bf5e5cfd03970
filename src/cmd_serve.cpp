#include "commands.hpp"

namespace zorna::cmd {

Result<Outcome> serve(const Args&) { return fail("der Befehl serve ist in diesem Stand noch nicht verfügbar"); }

} // namespace zorna::cmd
