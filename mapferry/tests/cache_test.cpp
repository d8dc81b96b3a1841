// The handle cache, observed through its handles and its debug messages.
// Each test runs in a process of its own, so each starts with an empty cache.

#include "log_msg.h"
#include "ypdb_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs ypdb_open, ypdb_close and ypdb_flush on real gdbm files in a temporary directory, which is
// also the working directory because the cache builds relative paths such as dom/m. Debug mode
// stays on, so hits, opens and evictions leave lines on stderr, and the number in parentheses
// names the slot used. The tests compare those lines with the returned handles to see what the
// cache did. Nothing here empties the cache between tests, so the expected slot numbers hold only
// when it starts empty.
class Cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/mapferry-cache-XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        std::filesystem::create_directory("dom");
        debug_level = 1;
    }
    void TearDown() override
    {
        debug_level = 0;
        // Leave the directory before deleting it. Handles still cached keep their files open,
        // which does not stop the removal.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    static void make_map(const std::string &name)
    {
        const std::string path = "dom/" + name;
        // GDBM_NEWDB starts an empty database even if the name exists. The writer must be closed
        // again before ypdb_open, because gdbm locks the file against readers meanwhile.
        GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0644, nullptr);
        ASSERT_NE(dbf, nullptr) << path;
        char k[] = "key", v[] = "value";
        gdbm_store(dbf, datum{k, 3}, datum{v, 5}, GDBM_REPLACE);
        gdbm_close(dbf);
    }

    static std::string map_name(int i) { return "m" + std::to_string(i); }

    // Opens and gives back maps m<from> .. m<to-1>, leaving them cached.
    static void cache_maps(int from, int to)
    {
        // Each open takes the first free slot and then moves to the front, so ascending names end
        // up in descending order: after 0 to 3, m2 is at index 0 and m0 at index 2.
        for (int i = from; i < to; ++i) {
            make_map(map_name(i));
            GDBM_FILE h = ypdb_open("dom", map_name(i).c_str());
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(ypdb_close(h), 0);
        }
    }

    // Returns all that fn wrote to stderr, including the lines of a ypdb_close called inside it,
    // which matters for the exact comparisons.
    static std::string captured(auto fn)
    {
        ::testing::internal::CaptureStderr();
        fn();
        return ::testing::internal::GetCapturedStderr();
    }

    static bool has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }

private:
    std::string dir_;
    std::filesystem::path old_cwd_;
};

TEST_F(Cache, HitReturnsTheSameHandleWithoutOpening)
{
    make_map("passwd.byname");
    GDBM_FILE first = nullptr, second = nullptr;
    std::string out = captured([&] { first = ypdb_open("dom", "passwd.byname"); });
    ASSERT_NE(first, nullptr);
    // The text stops before the handle's hexadecimal value, which differs from run to run.
    EXPECT_TRUE(has(out, "\tdb_open(\"dom\", \"passwd.byname\")\n\t\t->Returning OK!\nOpening: "
                         "dom/passwd.byname (0) "))
        << out;
    EXPECT_EQ(ypdb_close(first), 0);
    out = captured([&] { second = ypdb_open("dom", "passwd.byname"); });
    EXPECT_EQ(second, first);
    // An exact match: a db_open line here would mean that the file had been opened again.
    EXPECT_EQ(out, "Found: dom/passwd.byname (0)\n");
    EXPECT_EQ(ypdb_close(second), 0);
}

// A cached handle reads the file it was opened from; a map rebuilt and
// renamed into place, or modified where it lies, is opened afresh.
TEST_F(Cache, ReplacedOrModifiedFileIsOpenedAgain)
{
    make_map("m");
    ypdb_close(ypdb_open("dom", "m"));
    make_map("m.new");
    // The rename puts another inode at the path while the cached handle still reads the old file,
    // so the stored identity no longer fits.
    std::filesystem::rename("dom/m.new", "dom/m");
    std::string out = captured([] { ypdb_close(ypdb_open("dom", "m")); });
    // The name matches before the identity is checked, so a stale entry is reported as found and
    // then closed. That frees slot 0 for the new open.
    EXPECT_TRUE(has(out, "Found: dom/m (0)\nClosing dom/m (0)\n")) << out;
    EXPECT_TRUE(has(out, "Opening: dom/m (0) ")) << out;
    out = captured([] { ypdb_close(ypdb_open("dom", "m")); });
    EXPECT_EQ(out, "Found: dom/m (0)\nypdb_close() called\n");
    // Moving the time by a whole second changes only mtime, with the inode kept, and does not
    // depend on how finely the file system stamps writes.
    const auto later = std::filesystem::last_write_time("dom/m") + std::chrono::seconds(1);
    std::filesystem::last_write_time("dom/m", later);
    out = captured([] { ypdb_close(ypdb_open("dom", "m")); });
    EXPECT_TRUE(has(out, "Closing dom/m (0)\n")) << out;
}

TEST_F(Cache, FlushClosesEveryHandleNotInUse)
{
    make_map("a");
    make_map("b");
    GDBM_FILE held = ypdb_open("dom", "a");
    ASSERT_NE(held, nullptr);
    ypdb_close(ypdb_open("dom", "b"));
    ypdb_flush();
    std::string out = captured([] { ypdb_close(ypdb_open("dom", "b")); });
    // Opening instead of Found shows that the flush released b.
    EXPECT_TRUE(has(out, "Opening: dom/b ")) << out;
    EXPECT_EQ(ypdb_close(held), 0);  // the held one stayed
}

TEST_F(Cache, KeyIsDomainAndMapExactly)
{
    make_map("a");
    std::filesystem::create_directory("other");
    std::filesystem::copy_file("dom/a", "other/a");
    GDBM_FILE h1 = ypdb_open("dom", "a");
    // The first handle is still in use: were the map name alone the key, this call would be
    // refused as already open.
    GDBM_FILE h2 = ypdb_open("other", "a");
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(ypdb_open("dom", "A"), nullptr);  // no such file: case matters
    ypdb_close(h1);
    ypdb_close(h2);
}

TEST_F(Cache, EntryInUseIsNotHandedOutTwice)
{
    make_map("m");
    GDBM_FILE h = ypdb_open("dom", "m");
    ASSERT_NE(h, nullptr);
    // Starts non-null, so that the null checked below must come from the call.
    GDBM_FILE again = h;
    const std::string out = captured([&] { again = ypdb_open("dom", "m"); });
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(out, "Found: dom/m (0)\n\tdom/m already open.\n");
    EXPECT_EQ(ypdb_close(h), 0);
    // Giving back only clears the in-use flag; the database stayed open and the same handle comes
    // out.
    EXPECT_EQ(ypdb_open("dom", "m"), h);
}

TEST_F(Cache, EvictsTheOldestUnusedEntryAndPutsTheNewOneFirst)
{
    cache_maps(0, 30);  // m29 at index 0 ... m0 at index 29
    std::string out = captured([] { ypdb_close(ypdb_open("dom", "m29")); });
    EXPECT_TRUE(has(out, "Found: dom/m29 (0)\n")) << out;
    make_map("new");
    GDBM_FILE h = nullptr;
    out = captured([&] { h = ypdb_open("dom", "new"); });
    ASSERT_NE(h, nullptr);
    // When evicting, the Opening line is logged before db_open runs, so it follows Closing
    // directly and carries no handle value.
    EXPECT_TRUE(has(out, "Closing dom/m0 (29)\nOpening: dom/new (29)\n")) << out;
    ASSERT_EQ(ypdb_close(h), 0);
    out = captured([] { ypdb_close(ypdb_open("dom", "new")); });
    EXPECT_TRUE(has(out, "Found: dom/new (0)\n")) << out;
    // Everything else moved one place back: m1 is now last.
    out = captured([] { ypdb_close(ypdb_open("dom", "m1")); });
    EXPECT_TRUE(has(out, "Found: dom/m1 (29)\n")) << out;
}

TEST_F(Cache, EvictionSkipsEntriesInUse)
{
    cache_maps(0, 30);
    // A hit does not reorder the cache, so m0 stays last, where the search for a victim begins.
    GDBM_FILE busy = ypdb_open("dom", "m0");  // index 29, taken
    ASSERT_NE(busy, nullptr);
    make_map("new");
    const std::string out = captured([] { ypdb_open("dom", "new"); });
    EXPECT_TRUE(has(out, "Closing dom/m1 (28)\nOpening: dom/new (28)\n")) << out;
    EXPECT_EQ(ypdb_close(busy), 0);
}

TEST_F(Cache, FullOfBusyEntriesGivesNothing)
{
    std::vector<GDBM_FILE> held;
    for (int i = 0; i < 30; ++i) {
        make_map(map_name(i));
        held.push_back(ypdb_open("dom", map_name(i).c_str()));
        ASSERT_NE(held.back(), nullptr);
    }
    // Giving back only the entry at index 0 does not help: it is never evicted.
    ASSERT_EQ(ypdb_close(held.back()), 0);
    make_map("new");
    GDBM_FILE h = held[0];
    const std::string out = captured([&] { h = ypdb_open("dom", "new"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(has(out, "ERROR: Couldn't find a free cache entry!\n")) << out;
    int lines = 0;
    // Resuming one character past each match counts every entry's line once.
    for (std::size_t p = out.find("Open files: "); p != std::string::npos;
         p = out.find("Open files: ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 30);
    EXPECT_TRUE(has(out, "Open files: dom/m29 (0) ")) << out;
    EXPECT_TRUE(has(out, "Open files: dom/m0 (29) ")) << out;
}

TEST_F(Cache, FailedOpenLeavesTheSlotFree)
{
    GDBM_FILE h = nullptr;
    std::string out = captured([&] { h = ypdb_open("dom", "missing"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(has(out, "gdbm_open: GDBM Error Code #")) << out;
    // A file that is not a gdbm database fails the same way.
    {
        FILE *f = std::fopen("dom/plain", "w");
        std::fputs("not a database\n", f);
        EXPECT_EQ(std::fclose(f), 0);
    }
    EXPECT_EQ(ypdb_open("dom", "plain"), nullptr);
    make_map("real");
    out = captured([&] { h = ypdb_open("dom", "real"); });
    ASSERT_NE(h, nullptr);
    // Index 0 shows that neither failed open kept a slot.
    EXPECT_TRUE(has(out, "Opening: dom/real (0) ")) << out;
    // The failed names left nothing behind: a second try opens again.
    out = captured([] { ypdb_open("dom", "missing"); });
    EXPECT_FALSE(has(out, "Found:")) << out;
}

TEST_F(Cache, RefusedNamesAreNeverOpened)
{
    for (const char *name : {".hidden", "a/b", "../dom/m"}) {
        GDBM_FILE h = nullptr;
        const std::string out = captured([&] { h = ypdb_open("dom", name); });
        EXPECT_EQ(h, nullptr) << name;
        // These files do not exist, so null alone could also mean a failed open; this line is
        // logged only when the name is refused before gdbm is called.
        EXPECT_TRUE(has(out, "\t\t->Returning 0\n")) << out;
    }
}

TEST_F(Cache, GivingBackAnUnknownHandle)
{
    make_map("m");
    GDBM_FILE stranger = gdbm_open("dom/m", 0, GDBM_READER, 0, nullptr);
    ASSERT_NE(stranger, nullptr);
    int rc = 0;
    std::string out = captured([&] { rc = ypdb_close(stranger); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "ypdb_close() called\nERROR: Could not close file!\n");
    // ypdb_close leaves a handle it does not know untouched, so its opener still has to close it.
    gdbm_close(stranger);
    debug_level = 0;
    // Free slots hold a null handle too; without the null check in ypdb_close this call would
    // match one and report success.
    out = captured([&] { rc = ypdb_close(nullptr); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");  // outside debug mode the error goes to syslog
}

}  // namespace
