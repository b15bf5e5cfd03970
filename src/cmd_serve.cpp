/*
 * Runs the web panel and passes on its error, if any.
 */
#include "commands.hpp"
#include "web/panel.hpp"

namespace zorna::cmd {

Result<Outcome> serve(const Args&) {
    TRY(web::serve());
    return Outcome::done;
}

} // namespace zorna::cmd
