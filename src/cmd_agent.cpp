#include "agent/server.hpp"
#include "commands.hpp"

namespace zorna::cmd {

Result<Outcome> agent(const Args&) {
    agent::registerAllActions();
    TRY(agent::Serve());
    return Outcome::done;
}

} // namespace zorna::cmd
