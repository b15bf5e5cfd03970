// "apt list --upgradable" output as the agent's parser reads it.
#include "agent/packages.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorna;
    const std::string_view text = fuzz::bytes(data, size);
    std::vector<proto::Package> packages = agent::parseUpgradable(text);
    for (const proto::Package& p : packages) {
        // Every field is a piece of the input.
        FUZZ_CHECK(text.find(p.name) != std::string_view::npos);
        FUZZ_CHECK(text.find(p.to) != std::string_view::npos);
        (void)jsonCompact(proto::toJson(p));
    }
    return 0;
}
