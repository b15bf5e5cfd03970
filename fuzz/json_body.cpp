// API request bodies as the panel reads them (readJsonBody: at most 1 MiB, the first JSON value),
// decoded into the records that the API and the agent's answers carry.
#include "common.hpp"
#include "proto/domain.hpp"
#include "proto/records.hpp"
#include "update/package.hpp"
#include "web/panel.hpp"

namespace {

using namespace zorna;

template <class T> void decodeInto(const json& body) {
    T record{};
    if (readValue(body, record))
        (void)jsonCompact(toJson(record)); // a decoded record always encodes
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = fuzz::bytes(data, size);
    const size_t chunk = 1 + fuzz::takeByte(in) * 64;

    fuzz::ChunkedBody body(in, chunk);
    http::Request request;
    request.method = "POST";
    request.body = &body;
    auto value = web::readJsonBody(request);
    if (!value)
        return 0;
    const std::string compact = jsonCompact(*value);
    FUZZ_CHECK(compact.find('\n') == std::string::npos);

    decodeInto<proto::DomainSpec>(*value);
    decodeInto<proto::Job>(*value);
    decodeInto<proto::AptResult>(*value);
    decodeInto<proto::ServiceInfo>(*value);
    decodeInto<update::Manifest>(*value);

    // The endpoints' form: an object decoded into its record.
    fuzz::ChunkedBody again(in, chunk);
    request.body = &again;
    proto::DomainSpec spec;
    if (web::readJsonBody(request, spec))
        FUZZ_CHECK(value->is_object());
    return 0;
}
