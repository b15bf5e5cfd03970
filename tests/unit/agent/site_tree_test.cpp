// The site tree as root builds it, against a temporary Root whose "user" is the spare account
// 65534. Root is root's; the user owns the tree below it and may swap entries for links at any
// time, also while the owner change walks it; nothing outside the tree may change.
#include "agent/site_tree.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;

constexpr uid_t siteUid = 65534;
constexpr gid_t siteGid = 65534;
constexpr gid_t webGid = 65533;

struct Stat {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const Stat&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Stat& s) {
        return out << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid;
    }
};

Stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

class SiteTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "changing owners needs root";
        fs::create_directories(dir.path + "/www");
        ASSERT_TRUE(writeFileAtomic(outsideFile, "root:x:0:0\n", {.mode = 0600}));
        fs::create_directories(outsideDir);
        ::chmod(outsideDir.c_str(), 0755);
        ASSERT_TRUE(writeFileAtomic(outsideDir + "/f", "x", {.mode = 0644}));
    }

    SiteTree tree() const {
        SiteTree t;
        t.root = root;
        t.uid = siteUid;
        t.userGid = siteGid;
        t.webGid = webGid;
        t.startPage = "<p>start</p>\n";
        return t;
    }

    void expectOutsideUntouched() {
        EXPECT_EQ(statOf(outsideFile), (Stat{0600, 0, 0}));
        EXPECT_EQ(statOf(outsideDir), (Stat{0755, 0, 0}));
        EXPECT_EQ(statOf(outsideDir + "/f"), (Stat{0644, 0, 0}));
        EXPECT_EQ(*readFile(outsideFile), "root:x:0:0\n");
        EXPECT_FALSE(fs::exists(outsideDir + "/index.html"));
    }

    // Root as buildSiteTree leaves it: root's and the user's group, listed by nobody else.
    void expectRootAndPrivate() {
        EXPECT_EQ(statOf(root), (Stat{0751, 0, siteGid}));
        EXPECT_EQ(statOf(root + "/private"), (Stat{0750, siteUid, siteGid}));
    }

    // The names of the archive's entries that begin with `prefix`, sorted.
    std::vector<std::string> archived(const std::string& prefix) const {
        std::vector<std::string> out;
        if (!fs::exists(dir.path + "/www/.deleted"))
            return out;
        for (const auto& e : fs::directory_iterator(dir.path + "/www/.deleted"))
            if (e.path().filename().string().starts_with(prefix))
                out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::ScratchDir dir;
    std::string root = dir.path + "/www/example.com";
    std::string outsideFile = dir.path + "/shadow";
    std::string outsideDir = dir.path + "/etc";
};

TEST_F(SiteTreeTest, FreshTreeGetsItsOwnersModesAndStartPage) {
    ASSERT_TRUE(buildSiteTree(tree()));
    expectRootAndPrivate();
    EXPECT_EQ(statOf(dir.path + "/www"), (Stat{0755, 0, 0}));
    EXPECT_EQ(statOf(root + "/public"), (Stat{02750, siteUid, webGid}));
    EXPECT_EQ(statOf(root + "/logs"), (Stat{02770, siteUid, webGid}));
    EXPECT_EQ(statOf(root + "/tmp"), (Stat{0700, siteUid, siteGid}));
    EXPECT_EQ(statOf(root + "/public/index.html"), (Stat{0640, siteUid, webGid}));
    EXPECT_EQ(*readFile(root + "/public/index.html"), "<p>start</p>\n");
    EXPECT_EQ(fs::directory_iterator(root + "/private"), fs::directory_iterator());
    EXPECT_TRUE(archived("").empty()) << "nothing was moved, so no archive";
}

// Files the user added, private/'s included, and links among them, are given to the user again;
// a link is changed itself and what it points at stays as it was.
TEST_F(SiteTreeTest, OwnerChangeReachesEveryEntryAndNoLinkTarget) {
    ASSERT_TRUE(buildSiteTree(tree()));
    const std::string deep = root + "/public/a/b";
    fs::create_directories(deep);
    ASSERT_TRUE(writeFileAtomic(deep + "/page.php", "<?php"));
    ASSERT_TRUE(writeFileAtomic(root + "/public/index.html", "mine\n"));
    fs::create_symlink(outsideFile, root + "/public/a/to-file");
    fs::create_directory_symlink(outsideDir, root + "/public/a/to-dir");
    ASSERT_TRUE(writeFileAtomic(root + "/private/.env", "DB_PASSWORD=x\n"));
    // Run again as a PHP switch or a certificate job would: the walk leaves Root root's.
    ASSERT_TRUE(buildSiteTree(tree()));
    expectRootAndPrivate();
    for (const std::string& p :
         {root + "/public/a", deep, deep + "/page.php", root + "/public/a/to-file",
          root + "/public/a/to-dir", root + "/private/.env"}) {
        EXPECT_EQ(statOf(p).uid, siteUid) << p;
        EXPECT_EQ(statOf(p).gid, webGid) << p;
    }
    EXPECT_EQ(*readFile(root + "/public/index.html"), "mine\n");
    expectOutsideUntouched();
}

// A swap in the middle of the recursive owner change: the directory the walk is about to enter
// becomes a link to something outside the tree. Neither the walk nor the modes set after it may
// reach the link's target.
TEST_F(SiteTreeTest, SwapDuringTheWalkIsNotFollowed) {
    struct Case {
        std::string swapped; // relative to Root
        bool toDir;          // the link points at the outside directory, else at the file
    };
    const Case cases[] = {
        {"public", false}, {"logs", false}, {"tmp", false},       {"private", true},
        {"public", true},  {"logs", true},  {"public/img", true}, {"public/img", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swapped + (c.toDir ? " -> dir" : " -> file"));
        fs::remove_all(root);
        fs::create_directories(root + "/public/img");
        SiteTree t = tree();
        int calls = 0;
        t.hook = [&](const std::string& relative) {
            if (relative != c.swapped)
                return;
            ++calls;
            const std::string place = root + "/" + relative;
            fs::rename(place, root + "/moved-away");
            fs::create_symlink(c.toDir ? outsideDir : outsideFile, place);
        };
        ASSERT_TRUE(buildSiteTree(t));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(fs::is_symlink(root + "/" + c.swapped));
        EXPECT_EQ(statOf(root + "/" + c.swapped).uid, siteUid);
        EXPECT_EQ(statOf(root), (Stat{0751, 0, siteGid}));
        expectOutsideUntouched();
    }
}

// A Root as earlier releases left it: the user's, with entries of the user's own beside the four
// directories (one a file under private/'s name). Root becomes root's and everything else in it
// goes, as it is and never followed, into one archive directory per call, made only when
// something is moved.
TEST_F(SiteTreeTest, EntriesBesideTheFourDirectoriesAreMovedIntoTheArchive) {
    fs::create_directories(root + "/public");
    fs::create_directories(root + "/.ssh");
    ASSERT_TRUE(writeFileAtomic(root + "/.ssh/authorized_keys", "ssh-ed25519 AAAA x\n"));
    ASSERT_TRUE(writeFileAtomic(root + "/notes.txt", "mine\n"));
    ASSERT_TRUE(writeFileAtomic(root + "/private", "a file where private/ goes\n"));
    fs::create_directory_symlink(outsideDir, root + "/etc-link");
    fs::create_symlink(outsideFile, root + "/shadow-link");
    for (const char* p : {"", "/public", "/.ssh", "/.ssh/authorized_keys", "/notes.txt", "/private",
                          "/etc-link", "/shadow-link"})
        ASSERT_EQ(::lchown((root + p).c_str(), siteUid, webGid), 0) << p;
    ASSERT_EQ(::chmod(root.c_str(), 02750), 0);

    SiteTree t = tree();
    t.linkStamp = "20270103-071500";
    ASSERT_TRUE(buildSiteTree(t));
    expectRootAndPrivate();
    ASSERT_EQ(archived(""), std::vector<std::string>{"example.com-entfernt-20270103-071500"});
    const std::string moved = dir.path + "/www/.deleted/example.com-entfernt-20270103-071500";
    EXPECT_EQ(statOf(moved), (Stat{0700, 0, 0}));
    std::vector<std::string> inRoot;
    for (const auto& e : fs::directory_iterator(root))
        inRoot.push_back(e.path().filename().string());
    std::sort(inRoot.begin(), inRoot.end());
    EXPECT_EQ(inRoot, (std::vector<std::string>{"logs", "private", "public", "tmp"}));
    EXPECT_EQ(*readFile(moved + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA x\n");
    EXPECT_EQ(*readFile(moved + "/notes.txt"), "mine\n");
    EXPECT_EQ(*readFile(moved + "/private"), "a file where private/ goes\n");
    EXPECT_EQ(fs::read_symlink(moved + "/etc-link"), outsideDir);
    EXPECT_EQ(fs::read_symlink(moved + "/shadow-link"), outsideFile);
    for (const char* p :
         {"/.ssh", "/.ssh/authorized_keys", "/notes.txt", "/etc-link", "/shadow-link"})
        EXPECT_EQ(statOf(moved + p).uid, 0u) << p;
    expectOutsideUntouched();

    // Nothing to move: no directory. Something again in the same second: a second one.
    ASSERT_TRUE(buildSiteTree(t));
    EXPECT_EQ(archived("").size(), 1u);
    ASSERT_TRUE(writeFileAtomic(root + "/again.txt", "x"));
    ASSERT_TRUE(writeFileAtomic(root + "/more.txt", "x"));
    ASSERT_TRUE(buildSiteTree(t));
    EXPECT_EQ(archived(""), (std::vector<std::string>{"example.com-entfernt-20270103-071500",
                                                      "example.com-entfernt-20270103-071500-2"}));
    EXPECT_TRUE(fs::exists(moved + "-2/again.txt"));
    EXPECT_TRUE(fs::exists(moved + "-2/more.txt"));
}

// Links planted before the call in the places of public/, logs/ and tmp/ are moved, as links,
// into the archive beside Root and given to root; the directories are made again and nothing is
// written through a link. Names taken already (a second refusal in the same second) get a counter.
TEST_F(SiteTreeTest, LinksInPlaceOfTheSubdirectoriesAreSetAside) {
    struct Planted {
        const char* sub;
        std::string target;
        bool toDir;
    };
    const Planted planted[] = {
        {"public", outsideDir, true},
        {"private", outsideDir, true},
        {"logs", outsideFile, false},
        {"tmp", dir.path + "/missing", false},
    };
    const std::string deleted = dir.path + "/www/.deleted/";
    for (const char* suffix : {"", "-2"}) {
        SCOPED_TRACE(suffix);
        fs::create_directories(root);
        for (const Planted& p : planted) {
            fs::remove_all(root + "/" + p.sub);
            if (p.toDir)
                fs::create_directory_symlink(p.target, root + "/" + p.sub);
            else
                fs::create_symlink(p.target, root + "/" + p.sub);
            ASSERT_EQ(::lchown((root + "/" + p.sub).c_str(), siteUid, siteGid), 0);
        }
        SiteTree t = tree();
        t.linkStamp = "20270103-071500";
        ASSERT_TRUE(buildSiteTree(t));
        for (const Planted& p : planted) {
            const std::string aside =
                deleted + "example.com-" + p.sub + "-link-20270103-071500" + suffix;
            EXPECT_TRUE(fs::is_symlink(aside)) << aside;
            EXPECT_EQ(fs::read_symlink(aside), p.target) << aside;
            EXPECT_EQ(statOf(aside).uid, 0u) << aside;
            EXPECT_FALSE(fs::is_symlink(root + "/" + p.sub)) << p.sub;
        }
        EXPECT_EQ(statOf(deleted), (Stat{0700, 0, 0}));
        expectRootAndPrivate();
        EXPECT_EQ(statOf(root + "/public"), (Stat{02750, siteUid, webGid}));
        EXPECT_EQ(statOf(root + "/logs"), (Stat{02770, siteUid, webGid}));
        EXPECT_EQ(statOf(root + "/tmp"), (Stat{0700, siteUid, siteGid}));
        EXPECT_EQ(*readFile(root + "/public/index.html"), "<p>start</p>\n");
        expectOutsideUntouched();
    }
}

TEST_F(SiteTreeTest, EntriesThatVanishDuringTheWalkAreSkipped) {
    fs::create_directories(root + "/public/gone/inner");
    SiteTree t = tree();
    t.hook = [&](const std::string& relative) {
        if (relative == "public/gone")
            fs::remove_all(root + "/public/gone");
    };
    ASSERT_TRUE(buildSiteTree(t));
    EXPECT_FALSE(fs::exists(root + "/public/gone"));
    EXPECT_EQ(statOf(root + "/public/index.html").uid, siteUid);
}

// However deep the user nests directories, the walk holds a bounded number of descriptors.
TEST_F(SiteTreeTest, NestingBeyondTheLimitStopsTheWalk) {
    ASSERT_TRUE(buildSiteTree(tree()));
    struct Case {
        int levels; // directories nested below public/
        bool accepted;
    };
    for (const Case c : {Case{maxTreeDepth - 2, true}, Case{maxTreeDepth + 5, false}}) {
        SCOPED_TRACE(c.levels);
        fs::remove_all(root + "/public/n");
        UniqueFd at(::open((root + "/public").c_str(), O_RDONLY | O_DIRECTORY));
        for (int i = 0; i < c.levels; ++i) {
            ASSERT_EQ(::mkdirat(at.get(), "n", 0755), 0);
            at = UniqueFd(::openat(at.get(), "n", O_RDONLY | O_DIRECTORY));
            ASSERT_TRUE(at);
        }
        ASSERT_EQ(::fchown(at.get(), 0, 0), 0);
        auto r = buildSiteTree(tree());
        EXPECT_EQ(bool(r), c.accepted);
        if (!r) {
            EXPECT_EQ(r.error().message(), "Besitzerwechsel unter " + root +
                                               " abgebrochen: mehr als 256 Verzeichnisebenen");
        }
        struct stat deepest {};
        ASSERT_EQ(::fstat(at.get(), &deepest), 0);
        EXPECT_EQ(deepest.st_uid, c.accepted ? siteUid : 0);
    }
    fs::remove_all(root + "/public/n"); // std::filesystem copes with the depth
}

} // namespace
} // namespace zorna::agent
