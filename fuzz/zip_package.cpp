// Update package inspection. The first byte picks the form of the rest of the input:
//  even: the bytes of a ZIP archive, inspected as they are (almost always refused before the
//        signature, since the fuzzer cannot sign);
//  odd:  the text of a manifest, packed here into an archive with its signature under this
//        run's own key and two payload files, so that the checks behind the signature are
//        reached too.
#include <zip.h>

#include "common.hpp"
#include "core/crypto.hpp"
#include "update/package.hpp"
#include "update/sign.hpp"

namespace {

using namespace zorna;

update::KeyPair& key() {
    static update::KeyPair pair = [] {
        auto k = update::generateKey();
        if (!k)
            std::abort();
        return *k;
    }();
    return pair;
}

constexpr std::string_view payloadA = "<?php echo 'a';\n";
constexpr std::string_view payloadB = "b";

// A ZIP archive holding the given entries, as bytes.
std::string packZip(std::initializer_list<std::pair<const char*, std::string_view>> entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        std::abort();
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive)
        std::abort();
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(archive, data.data(), data.size(), 0);
        if (!src || zip_file_add(archive, name, src, ZIP_FL_ENC_UTF_8) < 0)
            std::abort();
    }
    if (zip_close(archive) != 0)
        std::abort();
    std::string out;
    if (zip_source_open(buffer) == 0) {
        char piece[4096];
        zip_int64_t n;
        while ((n = zip_source_read(buffer, piece, sizeof piece)) > 0)
            out.append(piece, static_cast<size_t>(n));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

Result<update::Manifest> inspect(std::string_view archiveBytes) {
    int fd = fuzz::memoryFile(archiveBytes);
    if (fd < 0)
        return fail("memfd");
    update::Archive archive = TRY(update::Archive::adopt(fd));
    update::Manifest manifest = TRY(update::inspect(archive, key().publicBase64));
    (void)update::checkManifest(manifest, 0);
    (void)update::createdText(manifest);
    (void)jsonCompact(update::toJson(manifest));
    return manifest;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = fuzz::bytes(data, size);
    if ((fuzz::takeByte(in) & 1) == 0) {
        FUZZ_CHECK(!inspect(in)); // nothing passes without a signature made under the key
        return 0;
    }
    auto signature = update::sign(key().privatePem, in);
    if (!signature)
        std::abort();
    auto manifest = inspect(packZip({{"manifest.json", in},
                                     {"manifest.sig", *signature},
                                     {"payload/a.php", payloadA},
                                     {"payload/b", payloadB}}));
    if (!manifest)
        return 0;
    // A trusted manifest lists only files that the archive holds, with their true checksums.
    for (const update::File& file : manifest->files) {
        FUZZ_CHECK(file.path == "a.php" || file.path == "b");
        FUZZ_CHECK(file.sha256 == hexLower(sha256(file.path == "b" ? payloadB : payloadA)));
    }
    return 0;
}
