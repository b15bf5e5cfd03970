/*
 * Holds the one process-wide set of paths, which readers share by reference.
 */
#include "agent/system_paths.hpp"

namespace zorna::agent {
namespace {
SystemPaths current;
}

const SystemPaths& systemPaths() {
    return current;
}
void setSystemPathsForTest(SystemPaths paths) {
    current = std::move(paths);
}

} // namespace zorna::agent
