/*
 * Turns a PackageSpec into a signed ZIP archive on disk. write() serialises and signs the
 * manifest, applies any later edit and hands the entries to writeZip(); patchBytes() can then
 * alter the finished file. The keys are created on first use and shared by the whole process. A
 * failed ASSERT in a helper leaves that helper only, and its caller carries on.
 */
#include "package_fixture.hpp"

#include <zip.h>

namespace zorna::update::test {

void writeZip(const std::string& path, const std::vector<Entry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr) << "zip_open " << code;
    for (const Entry& e : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it during zip_close(), so
        // the entries must stay unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        ASSERT_NE(source, nullptr);
        // The raw flag stores the name's bytes without interpreting their encoding.
        ASSERT_GE(zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW), 0)
            << e.name << ": " << zip_strerror(archive);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void patchBytes(const std::string& path, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes);
    size_t count = 0;
    for (size_t at = bytes->find(from); at != std::string::npos; at = bytes->find(from, at + 1)) {
        bytes->replace(at, from.size(), to);
        ++count;
    }
    // Without a hit the file would be unchanged and the calling test would prove nothing.
    ASSERT_GT(count, 0u);
    ASSERT_TRUE(writeFileAtomic(path, *bytes));
}

const KeyPair& testKey() {
    // One object for the whole run, so a pointer to it stays valid as a signer.
    static const KeyPair key = *generateKey();
    return key;
}

const KeyPair& otherKey() {
    static const KeyPair key = *generateKey();
    return key;
}

std::string sha256Hex(std::string_view data) {
    return hexLower(sha256(data));
}

PackageSpec PackageSpec::valid() {
    PackageSpec p;
    p.manifest = ojson::object();
    p.manifest["name"] = "zorna";
    p.manifest["type"] = "update";
    p.manifest["version"] = "0.2.0";
    p.manifest["level"] = 1;
    p.manifest["requires_level"] = 0;
    p.manifest["created"] = "2026-12-20T05:18:03+01:00";
    p.manifest["notes"] = "";
    p.payload = {{"bin/zorna-amd64", "#!/bin/sh\necho new program\n"}};
    p.listPayload();
    return p;
}

void PackageSpec::listPayload() {
    // Starts the list afresh. Later changes to the payload are not reflected unless this is called
    // again.
    manifest["files"] = ojson::array();
    for (const Entry& e : payload) {
        ojson file = ojson::object();
        file["path"] = e.name;
        file["sha256"] = sha256Hex(e.data);
        manifest["files"].push_back(file);
    }
}

void PackageSpec::write(const std::string& path) const {
    std::string text = jsonIndented(manifest) + "\n";
    const KeyPair& key = signer ? *signer : testKey();
    auto signature = sign(key.privatePem, text);
    ASSERT_TRUE(signature) << signature.error().message();
    std::string sigText = signatureOverride.empty() ? *signature : signatureOverride;
    sigText += signatureSuffix;
    // Has to follow sign(), so that the stored bytes differ from the signed ones.
    if (editSignedManifest)
        editSignedManifest(text);
    std::vector<Entry> entries;
    if (withManifest)
        entries.push_back({"manifest.json", text});
    if (withSignature)
        entries.push_back({"manifest.sig", sigText});
    for (const Entry& e : payload)
        entries.push_back({"payload/" + e.name, e.data});
    entries.insert(entries.end(), extra.begin(), extra.end());
    writeZip(path, entries);
}

} // namespace zorna::update::test
