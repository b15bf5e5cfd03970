/*
 * Counts the CPUs in the affinity mask, falling back to sysconf when that call fails, as with
 * masks beyond cpu_set_t.
 */
#include "core/cpus.hpp"

#include <sched.h>
#include <unistd.h>

namespace zorna {

unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

} // namespace zorna
