#include "commands.hpp"

namespace zorna::cmd {

Result<Outcome> update(const Args&) { return fail("der Befehl update ist in diesem Stand noch nicht verfügbar"); }

} // namespace zorna::cmd
