#include "commands.hpp"

namespace zorna::cmd {

Result<Outcome> admin(const Args&) { return fail("der Befehl admin ist in diesem Stand noch nicht verfügbar"); }

} // namespace zorna::cmd
