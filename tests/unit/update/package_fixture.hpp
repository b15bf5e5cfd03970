#pragma once
// Builds update packages for the tests: real ZIP archives written by libzip, signed with a
// throwaway key made once per test run.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "update/sign.hpp"

namespace zorna::update::test {

struct Entry {
    std::string name;
    std::string data;
};

// A ZIP archive holding `entries` in this order, written to `path`.
void writeZip(const std::string& path, const std::vector<Entry>& entries);

// Replaces every occurrence of `from` in the file's bytes by `to` (same length): gives an
// archive entry the name of another, which libzip itself refuses to write.
void patchBytes(const std::string& path, const std::string& from, const std::string& to);

// The signing key of the test run.
const KeyPair& testKey();
const KeyPair& otherKey();

std::string sha256Hex(std::string_view data);

// A package before it is written: the manifest as a document, the payload, and what ends up
// beside it. Every part can be changed by a test before write().
struct PackageSpec {
    ojson manifest;
    std::vector<Entry> payload; // names relative to "payload/"
    std::vector<Entry> extra;   // further entries, after the payload
    bool withManifest = true;
    bool withSignature = true;
    std::string signatureSuffix;                          // appended to the base64 text
    const KeyPair* signer = nullptr;                      // testKey() when null
    std::function<void(std::string&)> editSignedManifest; // changes the bytes after signing
    std::string signatureOverride; // used instead of a real signature when not empty

    // level 1 "update" requiring 0, with one program file listed with its checksum.
    static PackageSpec valid();
    // Lists every payload entry with its checksum.
    void listPayload();
    void write(const std::string& path) const;
};

using test_support::TempDir;

} // namespace zorna::update::test
