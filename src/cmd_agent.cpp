#include <malloc.h>
#include <thread>
#include <unistd.h>

#include "agent/certs.hpp"
#include "agent/domains.hpp"
#include "agent/server.hpp"
#include "agent/ssh_access.hpp"
#include "commands.hpp"
#include "paths/paths.hpp"

namespace zorna::cmd {

Result<Outcome> agent(const Args&) {
    agent::registerAllActions();
    // Every connection has a thread of its own. glibc gives concurrent threads arenas of their
    // own, up to eight per core, and never returns one: after a burst of connections each keeps
    // its pages, so resident memory would stay raised by an amount that grows with the cores.
    // The handlers allocate little; a few shared arenas serve them.
    (void)::mallopt(M_ARENA_MAX, 4); // NOLINT(concurrency-mt-unsafe): before any thread starts
    // Before serving: no certificate job's certbot may write a renewal file meanwhile.
    agent::pointRenewalsAtAcme();
    // Sites' users made by an earlier release could open SSH tunnels until the drop-in is there.
    if (::geteuid() == 0 || paths::dryRun())
        std::thread(agent::syncSshAccess).detach();
    // Sites set up by an earlier release are brought up to date beside the serving agent; the
    // domain lock keeps them apart from actions on the same domain. `serve` refuses to run without
    // root outside test mode, and then nothing is rendered either.
    if (::geteuid() == 0 || paths::dryRun())
        std::thread(agent::bringSitesUpToDate).detach();
    TRY(agent::serve());
    return Outcome::done;
}

} // namespace zorna::cmd
