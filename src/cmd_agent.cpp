#include <thread>
#include <unistd.h>

#include "agent/domains.hpp"
#include "agent/server.hpp"
#include "commands.hpp"
#include "paths/paths.hpp"

namespace zorna::cmd {

Result<Outcome> agent(const Args&) {
    agent::registerAllActions();
    // Vhosts written by an earlier release are brought up to date beside the serving agent; the
    // domain lock keeps them apart from actions on the same domain. Serve refuses to run without
    // root outside test mode, and then nothing is rendered either.
    if (::geteuid() == 0 || paths::DryRun())
        std::thread(agent::renderOutdatedVhosts).detach();
    TRY(agent::Serve());
    return Outcome::done;
}

} // namespace zorna::cmd
