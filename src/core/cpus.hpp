#pragma once
// How many CPUs this process may run on: its affinity mask (a service's CPUAffinity=, taskset),
// else the processors online, at least 1. Counted afresh on every call.
namespace zorna {

unsigned usableCpus();

} // namespace zorna
