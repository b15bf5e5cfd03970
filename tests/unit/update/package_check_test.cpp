// inspect and Check over packages that the tests build themselves.
#include <fstream>
#include <zip.h>

#include "package_fixture.hpp"
#include "update/package.hpp"

namespace zorna::update {
namespace {

using test::PackageSpec;
using test::TempDir;

// One row of the table. The name becomes part of the generated test's name, so it must be unique
// and consist of letters, digits and underscores.
struct RefusalCase {
    std::string name;
    // Runs before write(), so an edit of the manifest made here is covered by the signature. A
    // change meant to break the signature goes through editSignedManifest instead.
    std::function<void(PackageSpec&)> change;
    std::string expected; // empty: the package is accepted
};

std::vector<RefusalCase> refusalCases() {
    const std::string badChecksum = "Prüfsumme von bin/zorna-amd64 stimmt nicht";
    return {
        {"valid", [](PackageSpec&) {}, ""},
        {"manifestMissing", [](PackageSpec& p) { p.withManifest = false; },
         std::string(errNoManifest)},
        {"signatureMissing", [](PackageSpec& p) { p.withSignature = false; },
         std::string(errNoSignature)},
        {"signatureWithFinalLineBreak", [](PackageSpec& p) { p.signatureSuffix = "\n"; }, ""},
        {"signatureWithSurroundingBlanks", [](PackageSpec& p) { p.signatureSuffix = " \r\n"; }, ""},
        {"manifestWhiteSpaceChangedAfterSigning",
         [](PackageSpec& p) { p.editSignedManifest = [](std::string& t) { t += " "; }; },
         std::string(errBadSignature)},
        {"manifestByteChangedAfterSigning",
         [](PackageSpec& p) {
             // Turns 0.2.0 into 1.2.0: the length stays the same and the text is still valid JSON,
             // so the signature is what catches the change.
             p.editSignedManifest = [](std::string& t) { t[t.find("0.2.0")] = '1'; };
         },
         std::string(errBadSignature)},
        {"otherKey", [](PackageSpec& p) { p.signer = &test::otherKey(); },
         std::string(errBadSignature)},
        {"signatureTooShort",
         [](PackageSpec& p) { p.signatureOverride = base64Encode(std::string(63, 'x')); },
         std::string(errBadSignature)},
        {"signatureTooLong",
         [](PackageSpec& p) { p.signatureOverride = base64Encode(std::string(65, 'x')); },
         std::string(errBadSignature)},
        {"signatureNotBase64", [](PackageSpec& p) { p.signatureOverride = "kein base64!"; },
         std::string(errBadSignature)},
        {"slugInOtherCase", [](PackageSpec& p) { p.manifest["name"] = "Zorna"; },
         "Paket ist für \"Zorna\", nicht für \"zorna\""},
        {"nameWithQuoteAndControl", [](PackageSpec& p) { p.manifest["name"] = "a\"b\\c\n\x01"; },
         "Paket ist für \"a\\\"b\\\\c\\n\\x01\", nicht für \"zorna\""},
        {"upperCaseChecksum",
         [](PackageSpec& p) {
             // The new checksum is set before signing, so the signature holds and the refusal
             // comes from comparing the checksums, where the case of the hex letters counts.
             std::string sum = p.manifest["files"][0]["sha256"];
             for (char& c : sum)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p.manifest["files"][0]["sha256"] = sum;
         },
         badChecksum},
        {"payloadChanged", [](PackageSpec& p) { p.payload[0].data += "x"; }, badChecksum},
        {"listedFileMissing", [](PackageSpec& p) { p.payload.clear(); },
         "Datei bin/zorna-amd64 fehlt im Paket"},
        {"secondFileMissing",
         [](PackageSpec& p) {
             // The listed checksum is that of empty content. Code that treated a missing entry as
             // an empty file would find it matching, so this row passes only if absence itself is
             // detected.
             ojson file = ojson::object();
             file["path"] = "hooks/post-update.sh";
             file["sha256"] = test::sha256Hex("");
             p.manifest["files"].push_back(file);
         },
         "Datei hooks/post-update.sh fehlt im Paket"},
        {"unlistedPayloadIgnored",
         [](PackageSpec& p) {
             // Names in extra go into the archive as they stand, so the payload/ prefix has to be
             // written out here.
             p.extra.push_back({"payload/unlisted", "anything"});
         },
         ""},
        {"emptyFileList", [](PackageSpec& p) { p.manifest["files"] = ojson::array(); }, ""},
        {"entriesOutsideThePayloadIgnored",
         [](PackageSpec& p) {
             // The manifest does not list these names, and their presence alone must not make the
             // package fail.
             p.extra.push_back({"/etc/absolute", "x"});
             p.extra.push_back({"../climbing", "x"});
             p.extra.push_back({"payload/../../evil", "x"});
         },
         ""},
        // Only the first bytes of an oversized manifest are read, so its signature cannot hold.
        {"manifestPastItsBound",
         [](PackageSpec& p) { p.manifest["notes"] = std::string(maxManifestBytes, 'x'); },
         std::string(errBadSignature)},
        {"manifestJustBelowItsBound",
         [](PackageSpec& p) { p.manifest["notes"] = std::string(maxManifestBytes - 4096, 'x'); },
         ""},
        {"unknownMembersIgnored",
         [](PackageSpec& p) {
             p.manifest["extra"] = {1, 2};
         },
         ""},
        {"keysMatchedWithoutCase",
         [](PackageSpec& p) {
             // The lower-case member is erased as well, so the document holds a single spelling
             // and acceptance does not depend on which of two would win.
             p.manifest["Notes"] = "hallo";
             p.manifest.erase("notes");
         },
         ""},
    };
}

// Adds nothing of its own; TEST_P needs a fixture class that carries the parameter.
class InspectRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(InspectRefusal, GivesItsText) {
    TempDir dir;
    PackageSpec spec = PackageSpec::valid();
    // The order matters: start from a package that passes, apply the one change, then let write()
    // sign and store it. That way a refusal can be traced to that change alone.
    GetParam().change(spec);
    spec.write(dir.file("p.zip"));
    auto result = inspect(dir.file("p.zip"), test::testKey().publicBase64);
    if (GetParam().expected.empty()) {
        // A fatal assertion, because the next line reads through the result and must not run when
        // it holds an error.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->name, "zorna");
    } else {
        ASSERT_FALSE(result);
        // The whole text is compared, so rewording a message in the package code means changing
        // this table too.
        EXPECT_EQ(result.error().message(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, InspectRefusal, testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Inspect, RefusesWhatIsNoArchive) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("text.zip"), "das ist kein Archiv"));
    ASSERT_TRUE(writeFileAtomic(dir.file("empty.zip"), ""));
    PackageSpec::valid().write(dir.file("whole.zip"));
    auto whole = readFile(dir.file("whole.zip"));
    // A ZIP archive keeps its central directory at the end, so the first half of a good package
    // begins like an archive but has no directory to open it by.
    ASSERT_TRUE(writeFileAtomic(dir.file("truncated.zip"), whole->substr(0, whole->size() / 2)));
    // missing.zip is deliberately not created: a path that cannot be opened gives the same text as
    // content that is no archive.
    for (const char* name : {"text.zip", "empty.zip", "truncated.zip", "missing.zip", ""}) {
        auto r = inspect(dir.file(name), test::testKey().publicBase64);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), errNotZip) << name;
    }
}

TEST(Inspect, WithoutAGoodKeyEveryPackageIsRefusedBeforeItsSignature) {
    TempDir dir;
    PackageSpec::valid().write(dir.file("p.zip"));
    // This package would fail its signature check even with a good key. Getting errNoKey for it,
    // as for the valid one, shows that the key is judged first.
    PackageSpec unsignedBad = PackageSpec::valid();
    unsignedBad.signatureOverride = "Zm9v";
    unsignedBad.write(dir.file("bad.zip"));
    // The text is proper base64, so this key is refused for its decoded length of 31 bytes and not
    // for its encoding. The string must outlive the loop, which holds a view of it.
    const std::string shortKey = base64Encode(std::string(31, 'k'));
    for (std::string_view key : {std::string_view(""), std::string_view("  "),
                                 std::string_view(shortKey), std::string_view("nicht base64")})
        for (const char* file : {"p.zip", "bad.zip"}) {
            auto r = inspect(dir.file(file), key);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), errNoKey) << key;
        }
    // White space around a good key does not matter.
    EXPECT_TRUE(inspect(dir.file("p.zip"), " " + test::testKey().publicBase64 + "\n"));
}

TEST(Inspect, WrongJsonTypesMakeTheManifestUnreadable) {
    struct Case {
        std::string member;
        ojson value;
    };
    // Each row puts a value of the wrong kind into one member. A fraction is not cut down to an
    // integer, true does not count as a number, and a list of plain strings does not pass as a
    // list of file objects.
    const std::vector<Case> cases = {
        {"level", "1"},
        {"level", 1.5},
        {"requires_level", true},
        {"name", 5},
        {"files", "bin"},
        {"files", ojson::array({"bin/zorna-amd64"})},
        {"created", "gestern"},
        {"created", 7},
        {"notes", ojson::array()},
    };
    for (const Case& c : cases) {
        TempDir dir;
        PackageSpec spec = PackageSpec::valid();
        // Set before write() signs, so the signature matches and the refusal has to come from
        // reading the manifest.
        spec.manifest[c.member] = c.value;
        spec.write(dir.file("p.zip"));
        auto r = inspect(dir.file("p.zip"), test::testKey().publicBase64);
        ASSERT_FALSE(r) << c.member << " = " << c.value.dump();
        // The reader's own text names the member; it is none of the other refusals.
        EXPECT_NE(r.error().message().find(c.member), std::string::npos) << r.error().message();
    }
    // Broken off JSON, two valid documents that are not objects, and no text at all.
    for (std::string text : {"{\"name\": ", "[1, 2]", "\"zorna\"", ""}) {
        TempDir dir;
        PackageSpec spec = PackageSpec::valid();
        // The lambda holds text by reference, which is fine because write() calls it within the
        // same turn of the loop.
        spec.editSignedManifest = [&](std::string& t) { t = text; };
        // write() signs the manifest before the edit replaces it, so its own signature would not
        // fit. Signing the replacement here gets the package past the signature check and on to
        // the parser.
        spec.signatureOverride = *sign(test::testKey().privatePem, text);
        spec.write(dir.file("p.zip"));
        auto r = inspect(dir.file("p.zip"), test::testKey().publicBase64);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message(), errBadSignature);
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(Inspect, ReadsTheManifestMembers) {
    TempDir dir;
    PackageSpec spec = PackageSpec::valid();
    spec.manifest["type"] = "full";
    // The level and the required level differ from each other and from the defaults of valid(), so
    // swapping the two or ignoring one would show.
    spec.manifest["level"] = 7;
    spec.manifest["requires_level"] = 3;
    spec.manifest["notes"] = "Neu:\n- alles";
    spec.write(dir.file("p.zip"));
    auto m = inspect(dir.file("p.zip"), test::testKey().publicBase64);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, "full");
    EXPECT_EQ(m->version, "0.2.0");
    EXPECT_EQ(m->level, 7);
    EXPECT_EQ(m->requiresLevel, 3);
    EXPECT_EQ(m->notes, "Neu:\n- alles");
    // Fatal, because the lines below index the first file.
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].path, "bin/zorna-amd64");
    EXPECT_EQ(createdText(*m), "20.12.2026 05:18");
    // Compares the text as a whole, which also pins the order of the members and the spelling
    // requires_level. The checksum is taken from the parsed manifest, since it depends on the
    // payload of valid().
    EXPECT_EQ(jsonCompact(toJson(*m)),
              "{\"name\":\"zorna\",\"type\":\"full\",\"version\":\"0.2.0\",\"level\":7,"
              "\"requires_level\":3,\"created\":\"2026-12-20T05:18:03+01:00\",\"notes\":\"Neu:\\n- "
              "alles\",\"files\":[{\"path\":\"bin/zorna-amd64\",\"sha256\":\"" +
                  m->files[0].sha256 + "\"}]}");
}

TEST(Inspect, CreatedKeepsTheManifestsOffset) {
    struct Case {
        std::string created, shown, written;
    };
    // The shown time is the manifest's own clock time, cut to the minute and neither converted nor
    // rounded: 23:59:59.5 at -05:30 stays 23:59 on 31 December. Written back, the fraction and the
    // offset survive, while a lower-case t becomes T and +00:00 becomes Z.
    const std::vector<Case> cases = {
        {"2026-12-20T05:18:03+01:00", "20.12.2026 05:18", "2026-12-20T05:18:03+01:00"},
        {"2026-12-31T23:59:59.5-05:30", "31.12.2026 23:59", "2026-12-31T23:59:59.5-05:30"},
        {"2026-01-02T03:04:05Z", "02.01.2026 03:04", "2026-01-02T03:04:05Z"},
        {"2026-01-02t03:04:05+00:00", "02.01.2026 03:04", "2026-01-02T03:04:05Z"},
    };
    for (const Case& c : cases) {
        Manifest m;
        // Holds the one member, so this also relies on readJson accepting a document without the
        // others.
        json doc = {{"created", c.created}};
        ASSERT_TRUE(readJson(doc, m)) << c.created;
        EXPECT_EQ(createdText(m), c.shown) << c.created;
        EXPECT_EQ(toJson(m)["created"], c.written) << c.created;
    }
}

TEST(ReadEntry, TakesTheFirstOfDuplicateNamesInDirectoryOrder) {
    TempDir dir;
    // Written under distinct names of the same length, then renamed in place.
    test::writeZip(
        dir.file("dup.zip"),
        {{"payload/first", "eins"}, {"payload/secnd", "zwei"}, {"payload/other", "drei"}});
    // Afterwards two entries are called payload/first, the one holding "eins" ahead of the one
    // holding "zwei". The equal length keeps the offsets stored in the archive right.
    test::patchBytes(dir.file("dup.zip"), "payload/secnd", "payload/first");
    auto archive = Archive::open(dir.file("dup.zip"));
    ASSERT_TRUE(archive) << archive.error().message();
    auto first = readEntry(*archive, "payload/first");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "eins");
    // An entry behind the renamed one is still found and read correctly.
    EXPECT_EQ(*readEntry(*archive, "payload/other"), "drei");
    // The old name is gone from the directory, which confirms that the patch reached it.
    auto missing = readEntry(*archive, "payload/secnd");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
    // Names are compared byte for byte.
    EXPECT_FALSE(readEntry(*archive, "payload/FIRST"));
    // A mere prefix of an existing name is no match either.
    EXPECT_FALSE(readEntry(*archive, "payload/firs"));
}

TEST(ReadEntry, StopsAtTheLimit) {
    TempDir dir;
    test::writeZip(dir.file("a.zip"), {{"big", std::string(100000, 'a') + "tail"}});
    auto archive = Archive::open(dir.file("a.zip"));
    ASSERT_TRUE(archive);
    // Reaching the limit is not an error: the call succeeds with the first 1000 bytes. Without a
    // limit argument the full 100000 + 4 bytes come back.
    auto part = readEntry(*archive, "big", 1000);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, std::string(1000, 'a'));
    EXPECT_EQ(readEntry(*archive, "big")->size(), 100004u);
}

TEST(Inspect, DuplicatePayloadEntriesAreCheckedByTheFirst) {
    TempDir dir;
    PackageSpec spec = PackageSpec::valid();
    spec.payload = {{"bin/zorna-amd64", "genuine"}};
    spec.listPayload();
    // Added after listPayload(), so the manifest knows only the checksum of "genuine". The name
    // differs in its last character until the patch makes both entries equal.
    spec.extra = {{"payload/bin/zorna-amd6X", "forged"}};
    spec.write(dir.file("first.zip"));
    test::patchBytes(dir.file("first.zip"), "payload/bin/zorna-amd6X", "payload/bin/zorna-amd64");
    EXPECT_TRUE(inspect(dir.file("first.zip"), test::testKey().publicBase64));

    // The manifest vouching for the second copy does not make the first one pass.
    PackageSpec second = spec;
    // write() signs this changed manifest afresh, so the signature holds. The first entry still
    // contains "genuine", whose checksum is not the listed one.
    second.manifest["files"][0]["sha256"] = test::sha256Hex("forged");
    second.write(dir.file("second.zip"));
    test::patchBytes(dir.file("second.zip"), "payload/bin/zorna-amd6X", "payload/bin/zorna-amd64");
    auto r = inspect(dir.file("second.zip"), test::testKey().publicBase64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Prüfsumme von bin/zorna-amd64 stimmt nicht");
}

// ---- an entry that inflates far beyond the bound ----

struct Zeros {
    uint64_t size;
    // Bytes handed out since the last open. It stays at or below size, so the subtraction in the
    // read step cannot wrap around.
    uint64_t pos = 0;
};

// A libzip source callback that produces zeros on demand, so an entry of any size can be added
// without a buffer for it. The state belongs to the caller and must live until zip_close() has
// finished.
zip_int64_t zeroSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* z = static_cast<Zeros*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // Rewinds, so that opening the source again delivers the full length once more.
        z->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // At the end n becomes 0, which libzip takes as the end of the data.
        const uint64_t n = std::min<uint64_t>(len, z->size - z->pos);
        std::memset(data, 0, n);
        z->pos += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = z->size;
        // Marks the size as the one field filled in; libzip disregards fields without their flag.
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    // There is nothing to release, because the state is a local variable of the test.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    // The variadic list has to end with -1. Seeking is not offered, so libzip reads the source
    // from front to back.
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        return -1;
    }
}

// Returns one memory figure of this process from Linux's status file. The field must include its
// colon: for "VmRSS:" and a line "VmRSS:   5120 kB", std::stol skips the blanks, stops at the unit
// and gives 5120. Without such a line the result is -1.
long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

TEST(Inspect, AnEntryInflatingPastTheBoundFailsItsChecksumWithFlatMemory) {
    TempDir dir;
    const uint64_t inflated = maxEntryBytes + 64 * 1024 * 1024;
    // The checksum of the whole entry and of exactly the part below the bound.
    const std::string block(1 << 20, '\0');
    Sha256 whole, bounded;
    // Both sums grow in steps of 1 MiB, so the bounded one covers exactly maxEntryBytes only while
    // that constant is a multiple of 1 MiB.
    for (uint64_t done = 0; done < inflated; done += block.size()) {
        whole.update(block);
        if (done < maxEntryBytes)
            bounded.update(block);
    }
    const std::string wholeSum = hexLower(whole.finish()), boundedSum = hexLower(bounded.finish());

    // The same archive content is tried twice. The true checksum of the whole entry is refused,
    // and the checksum of the part below the bound is accepted, which together show where reading
    // stops.
    for (const auto& [sum, expected] :
         {std::pair{wholeSum, std::string("Prüfsumme von bomb stimmt nicht")},
          std::pair{boundedSum, std::string()}}) {
        PackageSpec spec = PackageSpec::valid();
        spec.payload.clear();
        ojson file = ojson::object();
        file["path"] = "bomb";
        file["sha256"] = sum;
        spec.manifest["files"] = ojson::array({file});
        spec.write(dir.file("bomb.zip"));
        {
            // Append the entry itself without ever holding it.
            int code = 0;
            // Flag 0 opens the package just written and keeps its entries, so the signed manifest
            // stays as it is.
            zip_t* za = zip_open(dir.file("bomb.zip").c_str(), 0, &code);
            ASSERT_NE(za, nullptr);
            // Declared in the same block as zip_close(), because libzip pulls the data from the
            // source during that call and not when the entry is added.
            Zeros zeros{inflated};
            zip_source_t* src = zip_source_function(za, zeroSource, &zeros);
            ASSERT_GE(zip_file_add(za, "payload/bomb", src, 0), 0);
            ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
        }
        // Confirms that the zeros were stored compressed: under 4 MiB on disk against more than 64
        // MiB inflated.
        ASSERT_LT(std::filesystem::file_size(dir.file("bomb.zip")), 4u * 1024 * 1024);

        // The temporary stream is closed at the end of this statement, so the reset has taken
        // effect before the next line measures.
        std::ofstream("/proc/self/clear_refs") << "5"; // restart the peak at the current size
        const long before = residentKiB("VmRSS:");
        auto r = inspect(dir.file("bomb.zip"), test::testKey().publicBase64);
        const long peak = residentKiB("VmHWM:");
        if (expected.empty()) {
            EXPECT_TRUE(r) << r.error().message(); // what lies beyond the bound is never read
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), expected);
        }
        // Both figures are in KiB, so the allowance is 64 MiB. Holding the whole entry would take
        // maxEntryBytes on top of that and fail here.
        EXPECT_LT(peak - before, 64 * 1024) << "grew by " << (peak - before) << " KiB";
    }
}

// ---- admission ----

TEST(Check, AgainstInstalledLevelZero) {
    struct Case {
        std::string type;
        // The trailing underscore is needed because requires is a keyword in C++20.
        int64_t level, requires_;
        std::string expected;
    };
    // Two rules meet here. A level not above the installed one is refused for either type tried,
    // and a required level above the installed one stops an "update" but not a "full", as 5
    // requiring 7 shows.
    const std::vector<Case> cases = {
        {"update", 0, 0, "Stand 0 (Version 9.9) ist bereits installiert"},
        {"full", 0, 0, "Stand 0 (Version 9.9) ist bereits installiert"},
        {"full", -1, 0, "Stand -1 (Version 9.9) ist bereits installiert"},
        {"update", 2, 1,
         "dieses Update braucht Stand 1, installiert ist Stand 0 – bitte update-1 zuerst "
         "einspielen"},
        {"update", 1, 0, ""},
        {"full", 5, 7, ""},
        {"Update", 5, 7, ""}, // only the exact type "update" is bound to its required level
        {"patch", 2, 1, ""},
    };
    for (const Case& c : cases) {
        Manifest m;
        m.type = c.type;
        m.version = "9.9";
        m.level = c.level;
        m.requiresLevel = c.requires_;
        // Takes a manifest built by hand, so no archive, key or signature is involved.
        auto r = checkManifest(m, 0);
        if (c.expected.empty()) {
            EXPECT_TRUE(r) << c.type << " " << c.level << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.type << " " << c.level;
            EXPECT_EQ(r.error().message(), c.expected);
        }
    }
}

TEST(Check, NamesTheNextLevelAfterTheInstalledOne) {
    Manifest m;
    m.type = "update";
    m.version = "1.0";
    m.level = 9;
    m.requiresLevel = 8;
    // With level 4 installed the hint names 4 + 1 = 5, the next step to take, and not the required
    // level 8 or the package's own 9.
    auto r = checkManifest(m, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dieses Update braucht Stand 8, installiert ist Stand 4 – bitte "
                                   "update-5 zuerst einspielen");
    // Having exactly the required level is enough.
    EXPECT_TRUE(checkManifest(m, 8));
}

} // namespace
} // namespace zorna::update
