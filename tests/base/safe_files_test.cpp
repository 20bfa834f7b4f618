/*
 * Exercises the safe-file layer: file-name checks, folders opened by walking each part of a path,
 * and atomic writes through a randomly named temporary file followed by a replace. Reads refuse
 * files that others may change or read, hard and symbolic links, foreign owners and oversized
 * files. Refusals are checked through is_unsafe, which needs both FileErrorKind::Unsafe and one
 * fixed message, while a missing file or folder must come back as NotFound. Many tests list the
 * folder afterwards, since a failed write must leave no temporary file behind. The last test
 * starts this binary again as a reading process and replaces a file under it many times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/safe_files.hpp"
#include "support/file_access.hpp"
#include "support/process_env.hpp"
#include "support/test_in_another_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::OthersMay;
using testing::TempDir;

namespace fs = std::filesystem;

// fs::u8path reads the string as UTF-8, so non-ASCII names reach the file system as the same
// characters on every platform.
fs::path native(const std::string& path) { return fs::u8path(path); }

// Returns a folder's entry names as UTF-8 std::string. Comparing the whole set proves that no
// stray temporary file stayed, and directory_iterator throws when the folder is missing.
std::set<std::string> entries_of(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(native(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        names.insert(std::string(name.begin(), name.end()));
    }
    return names;
}

// Makes every missing level; a folder that already exists is not an error.
void make_folder(const std::string& path) { fs::create_directories(native(path)); }

// Holds every thread until all have arrived, so that they race. A mutex and a
// condition variable with a predicate: a wake-up that comes before a thread
// waits is never lost.
class StartGate {
public:
    // expected is the number of threads that will call arrive_and_wait. The gate opens once and
    // never resets, so each round builds a new one.
    explicit StartGate(int expected) : waiting_(expected) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count drops under the lock, so exactly one caller sees zero. That caller wakes the
        // rest and does not wait itself.
        if (--waiting_ == 0) {
            opened_.notify_all();
            return;
        }
        // The predicate is rechecked after each wake-up, so a spurious wake-up just goes back to
        // waiting.
        opened_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    // Threads still to arrive; it is read and written only while mutex_ is held.
    int waiting_;
};

// Both the kind and the exact message must match, so an Unsafe error with other wording also fails
// the test.
bool is_unsafe(const FileError& error) {
    return error.kind == FileErrorKind::Unsafe && error.message == "unsafe local file";
}

// A success never counts as a refusal; only a failed result whose error passes is_unsafe does.
template <typename T>
bool refused_as_unsafe(const FileResult<T>& result) {
    return !result && is_unsafe(result.error());
}

// Makes a file of `size` bytes without holding them all in memory.
void make_sized_file(const std::string& path, std::uint64_t size) {
    // trunc drops any earlier contents, so one path can be made smaller or larger across calls.
    std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
    // The file is written one 1 MiB block at a time, with the last block shortened: 2.5 MiB is two
    // full blocks and one of 512 KiB.
    std::string block(1 << 20, 'a');
    while (size > 0) {
        std::uint64_t n = std::min<std::uint64_t>(size, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// check_file_name refuses empty and dot-only names, a trailing dot or space, and a colon. It also
// refuses separators and * ? " < > |, control characters such as tab, DEL, NUL and U+0085, and
// device names in any case, alone or followed by extensions. The accepted list marks the edges:
// COM10, and device names inside a longer word or after a leading dot.
TEST(SafeFiles, FileNameTable) {
    // The std::string built with length 3 keeps the embedded NUL; a plain literal would end at it.
    const std::vector<std::string> refused = {
        "", ".", "..", "a.", "a ", "a:b", "con", "Con.txt", "LPT0", "com9.json", "a\tb", "a\xC2\x85z",
        "nul", "PRN.x.y", "aux", "a/b", "a\\b", "a*", "a?", "a\"b", "a<b", "a>b", "a|b", "a\x7F", std::string("a\0b", 3),
    };
    const std::vector<std::string> accepted = {
        "COM10", "console", ".con", "cursors.json", "com", "LPT", "x.con", ".session_context-ab.tmp",
        "caf\xC3\xA9", "a\xC2\xA0z",  // U+00A0 is no control character
    };
    // This is ASSERT and not EXPECT because the next line reads the error, which only a failure
    // has.
    for (const auto& name : refused) {
        auto checked = check_file_name(name);
        ASSERT_FALSE(checked) << "refuses '" << name << "'";
        EXPECT_TRUE(is_unsafe(checked.error())) << name;
    }
    for (const auto& name : accepted) EXPECT_TRUE(check_file_name(name)) << "accepts '" << name << "'";
}

// temp_file_prefix puts a dot before the target name and drops one trailing ".json" only in lower
// case. It keeps any other extension and ends with "-". create_temp_file adds 32 lowercase hex
// digits and ".tmp" to the prefix and writes the contents.
TEST(SafeFiles, TemporaryFileNames) {
    EXPECT_EQ(temp_file_prefix("session_context.json"), ".session_context-");
    EXPECT_EQ(temp_file_prefix("watcher.ps1"), ".watcher.ps1-");
    EXPECT_EQ(temp_file_prefix("a.json.json"), ".a.json-");
    EXPECT_EQ(temp_file_prefix("JSON.JSON"), ".JSON.JSON-");

    TempDir temp;
    auto dir = open_private_dir(temp.file("d"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir);
    auto first = create_temp_file(*dir, ".x-", "one");
    auto second = create_temp_file(*dir, ".x-", "two");
    ASSERT_TRUE(first && second);
    // 3 characters for ".x-", 32 hex digits and 4 for ".tmp" make 39 characters.
    ASSERT_EQ(first->size(), std::string(".x-").size() + 32 + 4);
    EXPECT_EQ(first->substr(0, 3), ".x-");
    EXPECT_EQ(first->substr(first->size() - 4), ".tmp");
    EXPECT_TRUE(std::all_of(first->begin() + 3, first->end() - 4,
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // Two calls with one prefix get different random parts, so neither overwrites the other.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(testing::read_test_file(temp.file("d/" + *second)), "two");
}

// write_file_atomic makes every missing folder on the way and replaces an existing file whole;
// read_file_safely gives the last bytes back.
TEST(SafeFiles, AtomicWriteAndSafeReadRoundTrip) {
    TempDir temp;
    const std::string path = temp.path() + "/state/deeper/config.json";
    ASSERT_TRUE(write_file_atomic(path, "{\"a\": 1}"));
    ASSERT_TRUE(write_file_atomic(path, "{\"a\": 2}"));
    EXPECT_EQ(read_file_safely(path).value(), "{\"a\": 2}");
    EXPECT_EQ(entries_of(temp.path() + "/state/deeper"), std::set<std::string>{"config.json"})
        << "no temporary file is left behind";
    EXPECT_TRUE(testing::is_owner_only(temp.path() + "/state")) << "new folders are owner-only";
    EXPECT_TRUE(testing::is_owner_only(path)) << "new files are owner-only";

    // A missing file and a missing folder on the path both come back as NotFound, not as Unsafe.
    auto missing = read_file_safely(temp.path() + "/state/deeper/none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
    auto missing_folder = read_file_safely(temp.path() + "/nowhere/x.json");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().kind, FileErrorKind::NotFound);
}

// read_file_safely refuses a file that others may read. Through open_file_in_dir, the rule its
// folder was opened with decides: DirRule::Plain lets the file be read, and DirRule::Private
// refuses it.
TEST(SafeFiles, ReadFileSafelyRefusesAFileOthersMayRead) {
    TempDir temp;
    ASSERT_TRUE(open_private_dir(temp.file("d"), DirCreation::CreateMissing, DirRule::Private));
    const std::string path = temp.file("d/client.json");
    ASSERT_TRUE(write_file_atomic(path, "{}"));
    ASSERT_TRUE(testing::let_others(path, OthersMay::Read));

    auto read = read_file_safely(path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(is_unsafe(read.error()));

    // Opening it in a folder without the private rule is fine; with it, not.
    auto plain = open_private_dir(temp.file("d"), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(open_file_in_dir(*plain, "client.json", FileAccess::Read, FileDisposition::OpenExisting));
    auto strict = open_private_dir(temp.file("d"), DirCreation::OpenExisting, DirRule::Private);
    ASSERT_TRUE(strict);
    auto refused = open_file_in_dir(*strict, "client.json", FileAccess::Read, FileDisposition::OpenExisting);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_unsafe(refused.error()));
}

// protect_handle rewrites the access of an open file so that only the owner keeps it; the check
// through the handle and the one after close both find the file owner-only. Opening under
// DirRule::Plain tolerates read access for others, but not write or delete access.
TEST(SafeFiles, ProtectHandleTakesAccessOfOthersAway) {
    TempDir temp;
    ASSERT_TRUE(write_file_atomic(temp.file("d/x.lock"), ""));
    ASSERT_TRUE(testing::let_others(temp.file("d/x.lock"), OthersMay::Read));
    auto dir = open_private_dir(temp.file("d"), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);
    auto handle = open_file_in_dir(*dir, "x.lock", FileAccess::Lock, FileDisposition::OpenExisting);
    ASSERT_TRUE(handle);
    auto protected_now = protect_handle(*handle);
    ASSERT_TRUE(protected_now) << protected_now.error().message;
    EXPECT_TRUE(check_owner_and_dacl(*handle, AccessRule::Private));
    handle->close();
    EXPECT_TRUE(testing::is_owner_only(temp.file("d/x.lock")));

    ASSERT_TRUE(testing::let_others(temp.file("d/x.lock"), OthersMay::WriteOrDelete));
    handle = open_file_in_dir(*dir, "x.lock", FileAccess::Lock, FileDisposition::OpenExisting);
    ASSERT_FALSE(handle) << "a file others may change is not even opened";
    EXPECT_TRUE(is_unsafe(handle.error()));
}

// One byte over read_file_limit is enough. read_file_safely reports TooLarge here, whereas
// read_existing_file_safely over its own limit is refused as Unsafe.
TEST(SafeFiles, ReadFileSafelyHasASizeLimit) {
    TempDir temp;
    const std::string path = temp.file("huge.json");
    ASSERT_TRUE(write_file_atomic(path, ""));
    // Mostly a hole: its size costs little disk and must cost no memory either.
    ASSERT_TRUE(testing::grow_test_file(path, read_file_limit + 1));
    auto read = read_file_safely(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, FileErrorKind::TooLarge);
}

// read_existing_file_safely wraps its snapshot in an optional: a missing file is a success with no
// value. A file that is there comes with its bytes, metadata size and security descriptor. A file
// of exactly read_existing_limit bytes is allowed; one byte more is refused.
TEST(SafeFiles, ExistingFileSnapshotBoundaries) {
    TempDir temp;
    auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);

    auto missing = read_existing_file_safely(*dir, "settings.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    make_sized_file(temp.file("settings.json"), read_existing_limit);
    auto exact = read_existing_file_safely(*dir, "settings.json");
    ASSERT_TRUE(exact);
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ((*exact)->contents.size(), read_existing_limit);
    EXPECT_EQ((*exact)->metadata.size, read_existing_limit);
    EXPECT_FALSE((*exact)->security_descriptor.empty());

    make_sized_file(temp.file("settings.json"), read_existing_limit + 1);
    auto over = read_existing_file_safely(*dir, "settings.json");
    ASSERT_FALSE(over);
    EXPECT_TRUE(is_unsafe(over.error()));
}

// The hook runs during read_existing_file_safely. It appends four bytes, which puts the file past
// the limit and past the size first seen, and the read is refused.
TEST(SafeFiles, ExistingFileThatGrowsWhileReadIsRefused) {
    TempDir temp;
    auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);
    make_sized_file(temp.file("settings.json"), read_existing_limit);
    set_snapshot_read_hook_for_testing([&] {
        std::ofstream out(native(temp.file("settings.json")), std::ios::binary | std::ios::app);
        out << "more";
    });
    auto grown = read_existing_file_safely(*dir, "settings.json");
    // The hook is cleared before the assertions, so a failed check cannot leave it set for later
    // tests in this process.
    set_snapshot_read_hook_for_testing(nullptr);
    ASSERT_FALSE(grown);
    EXPECT_TRUE(is_unsafe(grown.error()));
}

// Two snapshots of an unchanged file agree in file_index, volume_serial, write time and security
// descriptor. A write through a temporary file puts a new file in place, so file_index changes
// although the contents are identical; comparing bytes alone could not tell the difference.
TEST(SafeFiles, SnapshotsTellAReplacedFileApart) {
    TempDir temp;
    auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(write_via_temp_file(*dir, "settings.json", "{}"));
    auto first = read_existing_file_safely(*dir, "settings.json");
    auto again = read_existing_file_safely(*dir, "settings.json");
    ASSERT_TRUE(first && again && first->has_value() && again->has_value());
    EXPECT_EQ((*first)->file_index, (*again)->file_index);
    EXPECT_EQ((*first)->volume_serial, (*again)->volume_serial);
    EXPECT_EQ((*first)->metadata.write_time, (*again)->metadata.write_time);
    EXPECT_EQ((*first)->security_descriptor, (*again)->security_descriptor);
    EXPECT_FALSE((*first)->read_only());

    ASSERT_TRUE(write_via_temp_file(*dir, "settings.json", "{}"));
    auto replaced = read_existing_file_safely(*dir, "settings.json");
    ASSERT_TRUE(replaced && replaced->has_value());
    EXPECT_EQ((*replaced)->contents, "{}");
    EXPECT_NE((*replaced)->file_index, (*first)->file_index) << "same bytes, but another file";
}

// The second name gives the file a link count above one. Reading, snapshotting and writing through
// the first name are all refused, and the final listing shows that the refused write's temporary
// file was removed.
TEST(SafeFiles, HardLinkedFileIsRefused) {
    TempDir temp;
    const std::string path = temp.file("state.json");
    ASSERT_TRUE(write_file_atomic(path, "{}"));
    std::error_code error;
    fs::create_hard_link(native(path), native(temp.file("other-name")), error);
    ASSERT_FALSE(error) << error.message();

    auto read = read_file_safely(path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(is_unsafe(read.error()));
    auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);
    auto snapshot = read_existing_file_safely(*dir, "state.json");
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(is_unsafe(snapshot.error()));
    // Writing over it would change the other name's file too: refused, and
    // the temporary file goes away again.
    auto written = write_via_temp_file(*dir, "state.json", "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_unsafe(written.error()));
    EXPECT_EQ(entries_of(temp.path()), (std::set<std::string>{"state.json", "other-name"}));
}

// A folder stands at the target name, so the final replace fails; the listing shows that the
// temporary file made before it was deleted.
TEST(SafeFiles, TemporaryFileIsRemovedAfterAFailedReplace) {
    TempDir temp;
    make_folder(temp.file("target.json"));  // a folder where the file should go
    auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);
    auto written = write_via_temp_file(*dir, "target.json", "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(entries_of(temp.path()), std::set<std::string>{"target.json"});
}

// give_to_other_account needs rights this process may lack, hence the skip. A target owned by
// another account is refused, and no temporary file remains.
TEST(SafeFiles, ForeignOwnedTargetIsRefusedAndTheTemporaryFileRemoved) {
    TempDir temp;
    ASSERT_TRUE(write_file_atomic(temp.file("config.json"), "{}"));
    if (!testing::give_to_other_account(temp.file("config.json"))) {
        GTEST_SKIP() << "this process cannot hand a file to another account";
    }
    auto written = write_file_atomic(temp.file("config.json"), "{\"new\": 1}");
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_unsafe(written.error()));
    EXPECT_EQ(entries_of(temp.path()), std::set<std::string>{"config.json"});
}

// The folder is refused both as the target and as a parent on the way to one.
TEST(SafeFiles, ForeignOwnedFolderIsRefusedAsTargetAndAsParent) {
    TempDir temp;
    make_folder(temp.file("theirs/inner"));
    if (!testing::give_to_other_account(temp.file("theirs"))) {
        GTEST_SKIP() << "this process cannot hand a folder to another account";
    }
    for (const auto& path : {temp.file("theirs"), temp.file("theirs/inner")}) {
        auto dir = open_private_dir(path, DirCreation::OpenExisting, DirRule::Plain);
        ASSERT_FALSE(dir) << path;
        EXPECT_TRUE(is_unsafe(dir.error())) << path;
    }
}

// Write or delete access for others is refused at any level of the chain. Read access for others
// is allowed on a parent, and on the target only under DirRule::Plain.
TEST(SafeFiles, FolderChainRules) {
    TempDir temp;
    make_folder(temp.file("open/inner"));
    make_folder(temp.file("readable/inner"));
    ASSERT_TRUE(testing::let_others(temp.file("open"), OthersMay::WriteOrDelete));
    ASSERT_TRUE(testing::let_others(temp.file("readable"), OthersMay::Read));

    struct Case {
        std::string path;
        DirRule rule;
        bool accepted;
        const char* why;
    };
    const std::vector<Case> cases = {
        {temp.file("open/inner"), DirRule::Plain, false, "a parent that lets others remove entries"},
        {temp.file("open"), DirRule::Plain, false, "a target that lets others remove entries"},
        {temp.file("readable"), DirRule::Plain, true, "a readable target under the plain rule"},
        {temp.file("readable"), DirRule::Private, false, "a readable target under the private rule"},
        {temp.file("readable/inner"), DirRule::Plain, true, "a readable parent"},
    };
    for (const auto& c : cases) {
        auto dir = open_private_dir(c.path, DirCreation::OpenExisting, c.rule);
        EXPECT_EQ(dir.has_value(), c.accepted) << c.why;
        // The message is printed only for refusals, since only they carry an error.
        if (!dir) {
            EXPECT_TRUE(is_unsafe(dir.error())) << c.why << ": " << dir.error().message;
        }
    }
}

// A shared folder such as /tmp: others may add entries but not remove ours.
TEST(SafeFiles, ParentWhereOthersMayOnlyAddEntriesIsAccepted) {
    TempDir temp;
    make_folder(temp.file("shared/inner"));
    if (!testing::let_others(temp.file("shared"), OthersMay::AddEntries)) {
        GTEST_SKIP() << "access lists here cannot grant adding without removing (wine shows Unix mode bits)";
    }
    // Others adding entries is accepted on a parent folder but refused on the target folder.
    EXPECT_TRUE(open_private_dir(temp.file("shared/inner"), DirCreation::OpenExisting, DirRule::Plain));
    auto as_target = open_private_dir(temp.file("shared"), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_FALSE(as_target) << "but not as the target folder";
    EXPECT_TRUE(is_unsafe(as_target.error()));
}

TEST(SafeFiles, PathsThatCannotBeWalked) {
    TempDir temp;
    const std::vector<std::string> refused = {
        temp.path() + "/a/../b",  // ".." is never interpreted
        "C:relative",             // relative to a drive's own current folder
        "//server/share/x",
        temp.path() + "/con/x",
        temp.path() + "/bad:name",
    };
    // Each path is refused even with CreateMissing, and nothing may remain: for the first path,
    // "a" must not be left behind although it comes before the "..".
    for (const auto& path : refused) {
        auto dir = open_private_dir(path, DirCreation::CreateMissing, DirRule::Private);
        ASSERT_FALSE(dir) << path;
        EXPECT_TRUE(is_unsafe(dir.error())) << path << ": " << dir.error().message;
    }
    EXPECT_EQ(entries_of(temp.path()), std::set<std::string>{}) << "nothing was created on the way";

    testing::write_test_file(temp.file("file"), "");
    // A plain file where the walk needs a folder is refused, whether it sits in the middle of the
    // path or is the target itself.
    auto through_file = open_private_dir(temp.file("file/x"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_FALSE(through_file) << "a file where a folder should be";
    auto file_as_folder = open_private_dir(temp.file("file"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_FALSE(file_as_folder);

    // With OpenExisting a missing level is NotFound, not Unsafe.
    auto missing = open_private_dir(temp.file("missing/deeper"), DirCreation::OpenExisting, DirRule::Private);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
}

// A relative path is walked from the process's current folder. The old current folder is restored
// before any assertion, so a failure does not leave the process inside the folder that TempDir
// removes.
TEST(SafeFiles, RelativePathsStartAtTheCurrentFolder) {
    TempDir temp;
    const fs::path previous = fs::current_path();
    fs::current_path(native(temp.path()));
    auto dir = open_private_dir("made/here", DirCreation::CreateMissing, DirRule::Private);
    fs::current_path(previous);
    ASSERT_TRUE(dir) << dir.error().message;
    dir->close();
    EXPECT_TRUE(fs::is_directory(native(temp.file("made/here"))));
}

// A symbolic link to a folder is refused wherever it sits: as the target, as a parent, or above a
// folder that would be made. Reads and writes through it fail too, the real file keeps its bytes
// and nothing new appears.
TEST(SafeFiles, LinkInTheChainIsRefused) {
    TempDir temp;
    make_folder(temp.file("real/inner"));
    ASSERT_TRUE(write_file_atomic(temp.file("real/inner/state.json"), "{}"));
    if (!testing::make_symlink(temp.file("real"), temp.file("link"), true)) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    testing::ScopedSymlink cleanup(temp.file("link"));
    for (const auto& path : {temp.file("link"), temp.file("link/inner"), temp.file("link/inner/new")}) {
        auto dir = open_private_dir(path, DirCreation::CreateMissing, DirRule::Plain);
        ASSERT_FALSE(dir) << path;
        EXPECT_TRUE(is_unsafe(dir.error())) << path << ": " << dir.error().message;
    }
    auto through_link = read_file_safely(temp.file("link/inner/state.json"));
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(is_unsafe(through_link.error()));
    auto write_through_link = write_file_atomic(temp.file("link/inner/state.json"), "changed");
    ASSERT_FALSE(write_through_link);
    EXPECT_TRUE(is_unsafe(write_through_link.error()));
    EXPECT_EQ(testing::read_test_file(temp.file("real/inner/state.json")), "{}");
    EXPECT_FALSE(fs::exists(native(temp.file("real/inner/new"))));
}

// A link to a file in a checked folder is refused for a snapshot and for a write through a
// temporary file. Both names remain, and the linked file keeps its contents.
TEST(SafeFiles, LinkedFileIsRefused) {
    TempDir temp;
    ASSERT_TRUE(write_file_atomic(temp.file("real/state.json"), "{}"));
    if (!testing::make_symlink(temp.file("real/state.json"), temp.file("real/linked.json"), false)) {
        GTEST_SKIP() << "no link to a file can be made that this system reports as a link (wine shows the file)";
    }
    testing::ScopedSymlink cleanup(temp.file("real/linked.json"));
    auto dir = open_private_dir(temp.file("real"), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir);
    auto linked = read_existing_file_safely(*dir, "linked.json");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(is_unsafe(linked.error()));
    auto over_link = write_via_temp_file(*dir, "linked.json", "x");
    ASSERT_FALSE(over_link);
    EXPECT_TRUE(is_unsafe(over_link.error()));
    EXPECT_EQ(testing::read_test_file(temp.file("real/state.json")), "{}") << "the link's target is untouched";
    EXPECT_EQ(entries_of(temp.file("real")), (std::set<std::string>{"state.json", "linked.json"}));
}

// A folder is walked and checked once per process; each later use must
// still see what the folder is now.
TEST(SafeFiles, AFolderUsedBeforeIsTakenAsItIsNow) {
    TempDir temp;
    // Each folder gets a file first, so each has been walked and checked once before it changes.
    for (const char* folder : {"opened", "remade", "linked"}) {
        ASSERT_TRUE(write_file_atomic(temp.file(std::string(folder) + "/a.json"), "1")) << folder;
    }

    // Others may now change it: refused for reading and for writing.
    ASSERT_TRUE(testing::let_others(temp.file("opened"), OthersMay::WriteOrDelete));
    EXPECT_TRUE(refused_as_unsafe(read_file_safely(temp.file("opened/a.json"))));
    EXPECT_TRUE(refused_as_unsafe(write_file_atomic(temp.file("opened/b.json"), "2")));

    // Removed and made again by someone else: the new folder gets the file.
    fs::remove_all(native(temp.file("remade")));
    make_folder(temp.file("remade"));
    ASSERT_TRUE(write_file_atomic(temp.file("remade/b.json"), "2"));
    EXPECT_EQ(testing::read_test_file(temp.file("remade/b.json")), "2");
    // The old a.json went with the removed folder, so the new folder holds only the file just
    // written.
    EXPECT_EQ(entries_of(temp.file("remade")), std::set<std::string>{"b.json"});

    // Moved away, a link to it in its place: refused, nothing written.
    fs::rename(native(temp.file("linked")), native(temp.file("moved")));
    if (!testing::make_symlink(temp.file("moved"), temp.file("linked"), true)) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    testing::ScopedSymlink cleanup(temp.file("linked"));
    EXPECT_TRUE(refused_as_unsafe(write_file_atomic(temp.file("linked/b.json"), "2")));
    EXPECT_EQ(entries_of(temp.file("moved")), std::set<std::string>{"a.json"});
}

// A kept folder may have been checked long before a file is created in it.
TEST(SafeFiles, AFileCreatedInAFolderHeldSinceChecksTheFolderAgainPosixOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no checked folder between uses: each use walks and checks the chain again";
#else
    TempDir temp;
    ASSERT_TRUE(write_file_atomic(temp.file("held/a.json"), "1"));
    // The handle is taken while the folder is still owner-only, so the later write through it must
    // look at the folder's access again.
    auto held = open_private_dir(temp.file("held"), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(held);
    ASSERT_TRUE(testing::let_others(temp.file("held"), OthersMay::WriteOrDelete));
    // The write is refused, and its temporary file is not left in the folder.
    EXPECT_TRUE(refused_as_unsafe(write_via_temp_file(*held, "b.json", "2")));
    EXPECT_EQ(entries_of(temp.file("held")), std::set<std::string>{"a.json"});
#endif
}

// Eight threads create the same four-level path at once with CreateMissing. A level made first by
// another thread must count as found, not as an error, for all eight to succeed. Each of the ten
// rounds uses a fresh root, so every level is created anew.
TEST(SafeFiles, ConcurrentCreationOfOneFolderSucceedsEverywhere) {
    TempDir temp;
    constexpr int threads = 8;
    for (int round = 0; round < 10; ++round) {
        const std::string path = temp.path() + "/r" + std::to_string(round) + "/a/b/c";
        StartGate start(threads);
        // This is vector<int> and not vector<bool>: each thread writes only its own element, but
        // vector<bool> packs elements into shared words, which would make those writes a data
        // race.
        std::vector<int> succeeded(threads, 0);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                // All threads block here, so their calls start together instead of one by one as
                // the threads are spawned.
                start.arrive_and_wait();
                succeeded[i] = open_private_dir(path, DirCreation::CreateMissing, DirRule::Private).has_value();
            });
        }
        for (auto& worker : workers) worker.join();
        EXPECT_EQ(std::count(succeeded.begin(), succeeded.end(), 1), threads) << "round " << round;
    }
}

// delete_file_in_dir on a missing name gives NotFound. replace_file_in_dir(dir, from, to) moves
// from onto to, whether to exists yet or not, and leaves nothing under the old name. A device name
// such as con as the target is refused as unsafe.
TEST(SafeFiles, DeleteAndReplaceInAFolder) {
    TempDir temp;
    auto dir = open_private_dir(temp.file("state"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir);
    auto missing = delete_file_in_dir(*dir, "gone.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);

    auto temp_name = create_temp_file(*dir, ".a-", "A");
    ASSERT_TRUE(temp_name);
    ASSERT_TRUE(replace_file_in_dir(*dir, *temp_name, "a.json"));
    ASSERT_TRUE(write_via_temp_file(*dir, "b.json", "B"));
    ASSERT_TRUE(replace_file_in_dir(*dir, "b.json", "a.json"));
    EXPECT_EQ(entries_of(temp.file("state")), std::set<std::string>{"a.json"});
    EXPECT_EQ(testing::read_test_file(temp.file("state/a.json")), "B");
    ASSERT_TRUE(delete_file_in_dir(*dir, "a.json"));
    EXPECT_EQ(entries_of(temp.file("state")), std::set<std::string>{});

    auto bad = replace_file_in_dir(*dir, "a.json", "con");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(is_unsafe(bad.error()));
}

TEST(SafeFiles, ReadsAtAnOffset) {
    TempDir temp;
    auto dir = open_private_dir(temp.file("state"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir);
    // Unflushed: replaced all the same, with nothing of the old file left.
    ASSERT_TRUE(write_via_temp_file(*dir, "a.txt", "old", WriteDurability::Unflushed));
    ASSERT_TRUE(write_via_temp_file(*dir, "a.txt", "0123456789", WriteDurability::Unflushed));
    EXPECT_EQ(entries_of(temp.file("state")), std::set<std::string>{"a.txt"});
    auto file = open_file_in_dir(*dir, "a.txt", FileAccess::Read, FileDisposition::OpenExisting);
    ASSERT_TRUE(file);
    char buffer[8] = {};
    // read_some_at(buffer, count, offset) returns how many bytes it read: 4 at offset 6 of
    // "0123456789" gives "6789", and 3 at offset 2 gives "234".
    auto got = file->read_some_at(buffer, 4, 6);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "6789");
    got = file->read_some_at(buffer, 3, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "234");
    // Past the end: nothing.
    got = file->read_some_at(buffer, 4, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    // An offset of 2^40, far beyond the ten bytes, also reads 0 bytes without an error.
    got = file->read_some_at(buffer, 4, std::uint64_t{1} << 40);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

// Lock and Append handles opened with OpenAlways create missing files owner-only. An Append handle
// opened again writes after what is already there, so the two writes give "one\ntwo\n".
TEST(SafeFiles, LockAndAppendHandlesCreateOwnerOnlyFiles) {
    TempDir temp;
    auto dir = open_private_dir(temp.file("locks"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir);
    auto lock = open_file_in_dir(*dir, "x.lock", FileAccess::Lock, FileDisposition::OpenAlways);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(protect_handle(*lock));
    auto log = open_file_in_dir(*dir, "client.log", FileAccess::Append, FileDisposition::OpenAlways);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write_all("one\n"));
    log->close();
    log = open_file_in_dir(*dir, "client.log", FileAccess::Append, FileDisposition::OpenAlways);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write_all("two\n"));
    log->close();
    lock->close();
    dir->close();
    EXPECT_EQ(testing::read_test_file(temp.file("locks/client.log")), "one\ntwo\n");
    EXPECT_TRUE(testing::is_owner_only(temp.file("locks/x.lock")));
    EXPECT_TRUE(testing::is_owner_only(temp.file("locks/client.log")));
}

// list_dir_items gives each entry's name with its valid_name, directory and link flags. Names with
// a leading dot, such as temporary files, are listed like any other.
TEST(ListDirItems, GivesEveryItemWithItsKind) {
    TempDir temp;
    const std::string folder = temp.file("listed");
    ASSERT_TRUE(write_file_atomic(folder + "/entry.json", "{}").has_value());
    ASSERT_TRUE(write_file_atomic(folder + "/.entry-0011.tmp", "").has_value());
    ASSERT_TRUE(open_private_dir(folder + "/sub", DirCreation::CreateMissing, DirRule::Private).has_value());
    auto dir = open_private_dir(folder, DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir.has_value());
    // Listed twice through one held folder: the second listing starts over.
    for (int round = 0; round < 2; ++round) {
        auto items = list_dir_items(*dir);
        ASSERT_TRUE(items.has_value());
        std::vector<std::string> seen;
        for (const DirItem& item : *items) {
            EXPECT_TRUE(item.valid_name);
            EXPECT_FALSE(item.link);
            EXPECT_EQ(item.directory, item.name == "sub") << item.name;
            seen.push_back(item.name);
        }
        // The order of a listing is not fixed, so the names are sorted before they are compared.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{".entry-0011.tmp", "entry.json", "sub"}));
    }
}

TEST(ListDirItems, ASymbolicLinkIsMarkedPosixOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    TempDir temp;
    const std::string folder = temp.file("linked");
    ASSERT_TRUE(write_file_atomic(folder + "/target.json", "{}").has_value());
    fs::create_symlink(folder + "/target.json", folder + "/link.json");
    auto dir = open_private_dir(folder, DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir.has_value());
    auto items = list_dir_items(*dir);
    ASSERT_TRUE(items.has_value());
    // Only the link itself is marked; its target in the same folder is not.
    for (const DirItem& item : *items) EXPECT_EQ(item.link, item.name == "link.json") << item.name;
#endif
}

// ---- One process replacing a state file while another reads it ------------------------------

constexpr const char* kReaderFolder = "QV_SAFE_FILES_READER_FOLDER";
// Number of replaces the writer makes while the reader runs.
constexpr int kReplaces = 2000;

// Version `n` of the document: its padding length follows from `n`, so a
// read that mixes two versions, or stops early, does not parse as one.
std::string versioned_document(int n) {
    // The padding is 1 to 3000 'x's: n = 1 gives 38, and n = 100 gives 3700 % 3000 + 1 = 701.
    // Neighbouring versions differ in length, so bytes mixed from two of them rebuild neither.
    return "{\"n\": " + std::to_string(n) + ", \"pad\": \"" + std::string(1 + (n * 37) % 3000, 'x') + "\"}";
}

// The version a read document is, or -1 when it is none.
int version_of(const std::string& text) {
    // Parsing alone is not enough: the text must also equal the document rebuilt from its n. That
    // catches a read of the right shape whose contents are mixed or cut short.
    auto parsed = json_loads(text);
    if (!parsed || !parsed->is_object()) return -1;
    const JsonValue* n = json_object_get(parsed->as_object(), "n");
    if (n == nullptr || !n->is_int()) return -1;
    const int version = static_cast<int>(n->as_int());
    return text == versioned_document(version) ? version : -1;
}

// Polls every 5 ms and returns false once 240 seconds have passed without the file.
bool wait_for(const std::string& path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!fs::exists(native(path))) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The reading process of the test below (this binary, started again with a filter).
TEST(SafeFilesReaderChild, ReadsUntilTheWriterIsDone) {
    // Only the parent test sets this variable, so a plain run of the whole binary skips this test
    // instead of running it alone.
    auto folder = testing::get_process_env(kReaderFolder);
    if (!folder) GTEST_SKIP() << "runs only as the child of SafeFilesBetweenProcesses";
    const std::string path = *folder + "/state/config.json";
    // Written before the first read; the parent starts replacing only once it sees this file.
    testing::write_test_file(*folder + "/reader-ready", "yes");
    int reads = 0;
    int failures = 0;
    std::set<int> versions;
    // Reads as fast as it can until the parent's done marker appears.
    while (!fs::exists(native(*folder + "/writer-done"))) {
        auto read = read_file_safely(path);
        ++reads;
        if (!read) {
            // Every failure is counted, but only the first five are reported, so a broken run does
            // not flood the output.
            if (++failures <= 5) ADD_FAILURE() << "read " << reads << " failed: " << read.error().message;
            continue;
        }
        const int version = version_of(*read);
        if (version < 0) {
            if (++failures <= 5) ADD_FAILURE() << "read " << reads << " gave " << read->size() << " bytes of no version";
            continue;
        }
        versions.insert(version);
    }
    // Any failure here makes this process exit non-zero, which the parent checks.
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
    // Reads that all came before or after the writes would prove nothing.
    EXPECT_GE(versions.size(), 2u) << "of " << reads << " reads";
}

// A writer in this process and a reader in another race on one file. Every replace must succeed,
// and every read must give one whole version, never a missing file or a mix of two.
TEST(SafeFilesBetweenProcesses, ReplacingUnderAReaderNeverFailsAndNeverReadsMissing) {
    TempDir temp;
    const std::string path = temp.file("state/config.json");
    // Version 0 exists before the reader starts, so the reader never finds the file missing.
    ASSERT_TRUE(write_file_atomic(path, versioned_document(0)));

    // Set while the child is started, so the child inherits it and knows the folder.
    testing::ScopedProcessEnv variable(kReaderFolder, temp.path());
    testing::TestInAnotherProcess reader_process("SafeFilesReaderChild.ReadsUntilTheWriterIsDone",
                                                 std::chrono::seconds(600));
    const bool ready = wait_for(temp.file("reader-ready"));
    int failed_writes = 0;
    // Without a ready reader no writes happen, but writer-done is still made so the child stops.
    // The ready assertion comes only after the child has been collected.
    if (ready) {
        for (int n = 1; n <= kReplaces; ++n) {
            auto written = write_file_atomic(path, versioned_document(n));
            if (!written && ++failed_writes <= 5) ADD_FAILURE() << "replace " << n << ": " << written.error().message;
        }
    }
    testing::write_test_file(temp.file("writer-done"), "yes");
    // Waits for the child, for up to the 600 seconds given above.
    const auto& reader = reader_process.wait();
    ASSERT_TRUE(ready) << "the reading process did not start";
    EXPECT_EQ(failed_writes, 0);
    // Both levels of the result must hold a value before its exit code is read.
    ASSERT_TRUE(reader.has_value() && reader->has_value());
    EXPECT_EQ((*reader)->exit_code, 0) << (*reader)->standard_output;
    // The last replace wins, so the file now holds version kReplaces.
    EXPECT_EQ(version_of(read_file_safely(path).value_or("")), kReplaces);
    // None of the temporary files from all the replaces may remain.
    EXPECT_EQ(entries_of(temp.file("state")), std::set<std::string>{"config.json"}) << "no temporary file is left";
}

}  // namespace
}  // namespace quorvanel
