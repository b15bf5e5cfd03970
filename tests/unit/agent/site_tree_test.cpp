// The site tree as root builds it, against a temporary Root whose "user" is the spare account
// 65534. The user owns the tree and may swap entries for links at any time, also while the owner
// change walks it; nothing outside the tree may change.
#include "agent/site_tree.hpp"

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

    testing::ScratchDir dir;
    std::string root = dir.path + "/www/example.com";
    std::string outsideFile = dir.path + "/shadow";
    std::string outsideDir = dir.path + "/etc";
};

TEST_F(SiteTreeTest, FreshTreeGetsItsOwnersModesAndStartPage) {
    ASSERT_TRUE(buildSiteTree(tree()));
    EXPECT_EQ(statOf(root), (Stat{02750, siteUid, webGid}));
    EXPECT_EQ(statOf(root + "/public"), (Stat{02750, siteUid, webGid}));
    EXPECT_EQ(statOf(root + "/logs"), (Stat{02770, siteUid, webGid}));
    EXPECT_EQ(statOf(root + "/tmp"), (Stat{0700, siteUid, siteGid}));
    EXPECT_EQ(statOf(root + "/public/index.html"), (Stat{0640, siteUid, webGid}));
    EXPECT_EQ(*readFile(root + "/public/index.html"), "<p>start</p>\n");
}

// Files the user added, and links among them, are given to the user again; a link is changed
// itself and what it points at stays as it was.
TEST_F(SiteTreeTest, OwnerChangeReachesEveryEntryAndNoLinkTarget) {
    ASSERT_TRUE(buildSiteTree(tree()));
    const std::string deep = root + "/public/a/b";
    fs::create_directories(deep);
    ASSERT_TRUE(writeFileAtomic(deep + "/page.php", "<?php"));
    ASSERT_TRUE(writeFileAtomic(root + "/public/index.html", "mine\n"));
    fs::create_symlink(outsideFile, root + "/public/a/to-file");
    fs::create_directory_symlink(outsideDir, root + "/public/a/to-dir");
    ASSERT_TRUE(buildSiteTree(tree()));
    for (const std::string& p : {root + "/public/a", deep, deep + "/page.php",
                                 root + "/public/a/to-file", root + "/public/a/to-dir"}) {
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
        {"public", false}, {"logs", false},      {"tmp", false},        {"public", true},
        {"logs", true},    {"public/img", true}, {"public/img", false},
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
        expectOutsideUntouched();
    }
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
        EXPECT_EQ(statOf(root), (Stat{02750, siteUid, webGid}));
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
