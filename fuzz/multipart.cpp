// Upload bodies through the streaming multipart/form-data reader. The first line of the input
// is the Content-Type header, the next byte the size of the pieces the body arrives in.
#include "web/multipart.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorna;
    std::string_view in = fuzz::bytes(data, size);
    const std::string_view contentType = fuzz::takeUntil(in, "\n");
    const size_t chunk = 1 + fuzz::takeByte(in) % 97;
    const uint64_t limit = in.size() > 8 ? in.size() - 8 : in.size(); // sometimes too small

    fuzz::ChunkedBody body(in, chunk);
    auto reader = web::MultipartReader::open(contentType, body, limit);
    if (!reader)
        return 0;
    FUZZ_CHECK(web::multipartBoundary(contentType).has_value());
    uint64_t total = 0;
    char buf[7];
    for (int parts = 0; parts < 1000; ++parts) {
        auto info = reader->next();
        if (!info || !*info)
            break;
        for (;;) {
            auto n = reader->read(buf);
            if (!n || *n == 0)
                break;
            FUZZ_CHECK(*n <= sizeof buf);
            total += *n;
        }
    }
    FUZZ_CHECK(total <= in.size()); // part data is never more than the body
    return 0;
}
