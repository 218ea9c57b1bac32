// Replacing a file whole (zuapal/ReplacementFile.h): what the target holds
// after each failed step, the mode given, the temporary names, which
// descriptors are synced for each choice, and another user's folder at the
// target's name. Its own program: it stands in for fsync, to see and to fail
// the syncs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuapal/FileDescriptor.h"
#include "zuapal/ReplacementFile.h"
#include "zutest/isolation.h"

namespace {

// What fsync was asked to sync while recording, and which kinds it fails.
struct SyncLog {
    // Off by default, so syncs made while a test prepares its files do not appear in kinds.
    bool recording = false;
    std::vector<char> kinds; // 'f' a regular file, 'd' a folder, '?' other
    bool failFolders = false;
};
// Shared by the fsync below and the tests. No lock guards it, so the syncs have to come from one
// thread at a time.
SyncLog g_syncs;

} // namespace

// Every fsync of this program comes here, the helper's included.
extern "C" int fsync(int fd)
{
    struct stat info {};
    const char kind = ::fstat(fd, &info) != 0 ? '?'
                      : S_ISDIR(info.st_mode) ? 'd'
                      : S_ISREG(info.st_mode) ? 'f'
                                              : '?';
    // Noted before the failure below, so a sync that is made to fail is listed as well.
    if (g_syncs.recording)
        g_syncs.kinds.push_back(kind);
    // Only folders fail. The new file's own sync still succeeds, which lets a commit get as far as
    // its last step.
    if (g_syncs.failFolders && kind == 'd') {
        errno = EIO;
        return -1;
    }
    // The raw system call is needed because calling fsync by name would enter this function again.
    // It sets errno and returns -1 on failure, just as fsync does.
    return int(::syscall(SYS_fsync, fd));
}

namespace {

using zuapal::ReplacementFile;
using zuapal::ReplaceStep;
using zuapal::Sync;

// Only has to differ from root's. The expected warning further down spells the number out, so the
// two must change together.
constexpr uid_t kOtherUid = 65534;

// A file that cannot be opened reads as empty, so a comparison with real content fails.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the text is
// in the file on return. An existing file is emptied but keeps its mode.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in the folder that start with prefix.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    zuapal::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The listing takes over the descriptor, hence release(), and closedir closes it. If the
    // folder cannot be opened, the listing is null and the result is empty.
    DIR* listing = ::fdopendir(fd.release());
    for (dirent* entry = listing ? ::readdir(listing) : nullptr; entry != nullptr;
         entry = ::readdir(listing)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            names.push_back(entry->d_name);
    }
    if (listing)
        ::closedir(listing);
    return names;
}

struct Stat {
    bool present = false;
    struct stat info {};
};
// lstat reports a link itself, not what it points to; the tests need this to tell a replaced link
// from a followed one. When nothing is there, info stays zero.
Stat lstatOf(const std::string& path)
{
    Stat s;
    s.present = ::lstat(path.c_str(), &s.info) == 0;
    return s;
}

// The lines are read after a sync with the log sink, so a warning sent just before the call is
// included.
std::vector<std::string> syslogLinesWith(const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : zutest::SyslogSink().linesAfterSync()) {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

class ReplacementFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir fails if the folder exists, and TearDown does not remove it, so each test needs a
        // /tmp without one.
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0) << std::strerror(errno);
        writeFile(target_, "old\n");
    }
    // Runs after a failed test too, so failFolders or recording cannot carry over into the next
    // one.
    void TearDown() override { g_syncs = SyncLog(); }

    // A folder of the other user's at the target's name, with a file in it.
    void plantForeignFolder()
    {
        // The target must be a file at this point, since unlink does not remove a folder. The file
        // inside is written before the folder is given away and stays with its creator.
        ASSERT_EQ(::unlink(target_.c_str()), 0);
        ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
        writeFile(target_ + "/keep", "his\n");
        ZUTEST_REQUIRE(::chown(target_.c_str(), kOtherUid, kOtherUid) == 0,
                       "root, to give a folder to another user: " << std::strerror(errno));
    }

    // Must stay above target_, whose initialiser uses it: members are initialised in the order
    // they are declared.
    const std::string folder_ = "/tmp/replacing";
    const std::string target_ = folder_ + "/target";
};

TEST_F(ReplacementFileTest, CommitReplacesTheTargetWithTheModeGiven)
{
    // The special bits too: the caller chooses the mask.
    for (const mode_t mode : {mode_t(0644), mode_t(0600), mode_t(02750)}) {
        SCOPED_TRACE(mode);
        ReplacementFile file(target_);
        ASSERT_TRUE(file.created());
        EXPECT_EQ(file.temporaryPath().rfind(target_ + ".", 0), 0u) << file.temporaryPath();
        // A dot and six more characters: the 21 of /tmp/replacing/target become 28.
        EXPECT_EQ(file.temporaryPath().size(), target_.size() + 7);
        ASSERT_TRUE(file.write("new", 3));
        ASSERT_TRUE(file.write("\n", 1));
        EXPECT_EQ(readFile(target_), "old\n") << "the target changed before the commit";
        ASSERT_TRUE(file.commit(mode, Sync::none)) << std::strerror(file.error());
        EXPECT_EQ(file.failedStep(), ReplaceStep::none);
        const Stat after = lstatOf(target_);
        ASSERT_TRUE(after.present);
        EXPECT_TRUE(S_ISREG(after.info.st_mode));
        // The mask keeps the set-group-ID bit of 02750, which 0777 would drop from the comparison.
        // The mode must match exactly, whatever the umask.
        EXPECT_EQ(after.info.st_mode & 07777, mode);
        EXPECT_EQ(readFile(target_), "new\n");
        // Restores the content for the next round but not the mode: the second round meets a file
        // of 0644 and must still end with 0600, so the mode comes from commit and not from the old
        // target.
        writeFile(target_, "old\n");
    }
    EXPECT_EQ(namesStartingWith(folder_, "target."), std::vector<std::string>{});
}

TEST_F(ReplacementFileTest, ALinkAtTheTargetIsReplacedNotFollowed)
{
    writeFile(folder_ + "/victim", "keep\n");
    ASSERT_EQ(::unlink(target_.c_str()), 0);
    ASSERT_EQ(::symlink((folder_ + "/victim").c_str(), target_.c_str()), 0);
    ReplacementFile file(target_);
    ASSERT_TRUE(file.write("new\n", 4));
    ASSERT_TRUE(file.commit(0644, Sync::none));
    // Through lstatOf a link would show as a link, so a regular file here means the link itself
    // was replaced. The victim's unchanged text shows that nothing was written through it.
    EXPECT_TRUE(S_ISREG(lstatOf(target_).info.st_mode));
    EXPECT_EQ(readFile(target_), "new\n");
    EXPECT_EQ(readFile(folder_ + "/victim"), "keep\n");
}

TEST_F(ReplacementFileTest, ATemporaryPrefixNamesTheNewFile)
{
    ReplacementFile::Options options;
    // The prefix includes the folder. It has to be on the target's filesystem, because a rename
    // cannot cross from one to another.
    options.temporaryPrefix = folder_ + "/.target.saving-";
    ReplacementFile file(target_, options);
    ASSERT_TRUE(file.created());
    EXPECT_EQ(file.temporaryPath().rfind(options.temporaryPrefix, 0), 0u) << file.temporaryPath();
    EXPECT_EQ(namesStartingWith(folder_, ".target.saving-").size(), 1u);
    ASSERT_TRUE(file.write("new\n", 4));
    ASSERT_TRUE(file.commit(0644, Sync::none));
    EXPECT_EQ(readFile(target_), "new\n");
    // Checked while the object still exists: the rename itself used up the temporary name, not the
    // destructor.
    EXPECT_EQ(namesStartingWith(folder_, ".target.saving-"), std::vector<std::string>{});
}

TEST_F(ReplacementFileTest, AFileThatCannotBeMadeIsTheCreateStep)
{
    ReplacementFile file(folder_ + "/missing/target");
    EXPECT_FALSE(file.created());
    EXPECT_EQ(file.failedStep(), ReplaceStep::create);
    EXPECT_EQ(file.error(), ENOENT);
    // After a failed creation the later calls simply return false, so a caller that checks only
    // commit still learns of the failure.
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_FALSE(file.commit(0644, Sync::none));
}

// Whatever step fails, the target keeps its old content and the new file
// goes with the object.
TEST_F(ReplacementFileTest, AFailedStepLeavesTheTargetAsItWas)
{
    // run is a plain function pointer, so the lambdas cannot capture anything and get the folder
    // as an argument. The loop compares step and error after run, when the first failure must
    // still be the one reported.
    struct Case {
        const char* what;
        ReplaceStep step;
        int error;
        void (*run)(ReplacementFile& file, const std::string& folder);
    };
    const Case cases[] = {
        {"a write beyond the file size limit", ReplaceStep::write, EFBIG,
         [](ReplacementFile& file, const std::string&) {
             ::signal(SIGXFSZ, SIG_IGN);
             // Going over the limit raises SIGXFSZ, which ends the process by default; with the
             // signal ignored, the write returns EFBIG.
             rlimit old{};
             ::getrlimit(RLIMIT_FSIZE, &old);
             rlimit small = old;
             // Four of the ten bytes fit, so the data is cut in the middle. Only the soft limit is
             // lowered, so it can be raised again; that happens right after the write because the
             // limit holds for the whole process.
             small.rlim_cur = 4;
             ::setrlimit(RLIMIT_FSIZE, &small);
             EXPECT_FALSE(file.write("0123456789", 10));
             ::setrlimit(RLIMIT_FSIZE, &old);
             ::signal(SIGXFSZ, SIG_DFL);
             EXPECT_FALSE(file.commit(0644, Sync::none)) << "a failed write was committed";
         }},
        {"a source that cannot be read", ReplaceStep::read, EISDIR,
         [](ReplacementFile& file, const std::string& folder) {
             // A folder can be opened for reading, but read on it fails with EISDIR, so the
             // failure comes from the source and not from the new file.
             zuapal::FileDescriptor source(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
             EXPECT_FALSE(file.copyFrom(source.get()));
         }},
        {"a folder of root's at the target's name", ReplaceStep::rename, EISDIR,
         [](ReplacementFile& file, const std::string&) {
             ASSERT_TRUE(file.write("new\n", 4));
             // A file cannot be renamed over a folder. The loop puts the folder there before it
             // makes the ReplacementFile.
             EXPECT_FALSE(file.commit(0644, Sync::none));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool folderCase = c.step == ReplaceStep::rename;
        if (folderCase) {
            ASSERT_EQ(::unlink(target_.c_str()), 0);
            ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
        }
        {
            // The inner block ends the object's life before the folder is listed again. While it
            // lives, the temporary file is still there even after the failure (one name);
            // afterwards there is none.
            ReplacementFile::Options options;
            options.clearForeignFolder = true; // root's own folder is left
            ReplacementFile file(target_, options);
            ASSERT_TRUE(file.created());
            c.run(file, folder_);
            EXPECT_EQ(file.failedStep(), c.step);
            EXPECT_EQ(file.error(), c.error) << std::strerror(file.error());
            EXPECT_EQ(namesStartingWith(folder_, "target.").size(), 1u);
        }
        EXPECT_EQ(namesStartingWith(folder_, "target."), std::vector<std::string>{});
        if (folderCase) {
            EXPECT_TRUE(S_ISDIR(lstatOf(target_).info.st_mode));
            // rmdir succeeds only on an empty folder, so it also shows that nothing was put
            // inside. The target is not written back: this case has to stay last, or the next
            // would find no old content.
            ASSERT_EQ(::rmdir(target_.c_str()), 0);
        } else {
            EXPECT_EQ(readFile(target_), "old\n");
        }
    }
}

TEST_F(ReplacementFileTest, CopyFromTakesTheWholeSource)
{
    std::string text;
    // This makes 108890 bytes, so a copy with a buffer of 64 KiB or less needs more than one read.
    for (int i = 0; i < 20000; ++i)
        text += std::to_string(i) + "\n";
    writeFile(folder_ + "/source", text);
    zuapal::FileDescriptor source(::open((folder_ + "/source").c_str(), O_RDONLY));
    ReplacementFile file(target_);
    ASSERT_TRUE(file.copyFrom(source.get()));
    ASSERT_TRUE(file.commit(0644, Sync::none));
    EXPECT_EQ(readFile(target_), text);
}

// Which descriptors each choice syncs: none, the new file before the rename,
// or the new file and then the folder after it.
TEST_F(ReplacementFileTest, EachSyncChoiceSyncsItsDescriptors)
{
    struct Case {
        // Compared in order: {'f', 'd'} means the file first and then the folder.
        Sync sync;
        std::vector<char> kinds;
    };
    const Case cases[] = {
        {Sync::none, {}},
        {Sync::file, {'f'}},
        {Sync::fileAndFolder, {'f', 'd'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.sync));
        ReplacementFile file(target_);
        ASSERT_TRUE(file.write("new\n", 4));
        // Reset after the write, so that only the syncs made by commit are counted.
        g_syncs = SyncLog();
        g_syncs.recording = true;
        EXPECT_TRUE(file.commit(0644, c.sync));
        g_syncs.recording = false;
        EXPECT_EQ(g_syncs.kinds, c.kinds);
        EXPECT_EQ(readFile(target_), "new\n");
        writeFile(target_, "old\n");
    }
}

// The folder is synced after the rename: when that fails, the target is the
// new file already, and the failure says which step it was.
TEST_F(ReplacementFileTest, AFailedFolderSyncComesAfterTheRename)
{
    ReplacementFile file(target_);
    ASSERT_TRUE(file.write("new\n", 4));
    // Set after the write and cleared by TearDown.
    g_syncs.failFolders = true;
    EXPECT_FALSE(file.commit(0644, Sync::fileAndFolder));
    EXPECT_EQ(file.failedStep(), ReplaceStep::syncFolder);
    EXPECT_EQ(file.error(), EIO);
    // A false return from commit therefore does not always mean that the old content is still
    // there: at syncFolder the replacement has been made and only its durability is in doubt.
    EXPECT_EQ(readFile(target_), "new\n");
}

// Another user's folder at the target's name: without the choice the commit
// fails on it; with it, the folder is swapped for the new file and keeps its
// contents under the new file's unique name, which the warning gives.
TEST_F(ReplacementFileTest, AnotherUsersFolderIsMovedAsideOnlyWhenAsked)
{
    plantForeignFolder();
    {
        // Its own block, so that this attempt's temporary file is gone before the second attempt
        // starts.
        ReplacementFile file(target_);
        ASSERT_TRUE(file.write("new\n", 4));
        EXPECT_FALSE(file.commit(0644, Sync::none));
        EXPECT_EQ(file.failedStep(), ReplaceStep::rename);
        EXPECT_EQ(file.error(), EISDIR);
    }
    EXPECT_EQ(readFile(target_ + "/keep"), "his\n");

    ReplacementFile::Options options;
    options.clearForeignFolder = true;
    ReplacementFile file(target_, options);
    ASSERT_TRUE(file.write("new\n", 4));
    ASSERT_TRUE(file.commit(0644, Sync::none)) << std::strerror(file.error());
    EXPECT_TRUE(S_ISREG(lstatOf(target_).info.st_mode));
    EXPECT_EQ(readFile(target_), "new\n");
    // After the swap temporaryPath() names the moved folder and no longer the new file.
    const Stat aside = lstatOf(file.temporaryPath());
    ASSERT_TRUE(aside.present);
    EXPECT_TRUE(S_ISDIR(aside.info.st_mode));
    EXPECT_EQ(aside.info.st_uid, kOtherUid);
    EXPECT_EQ(readFile(file.temporaryPath() + "/keep"), "his\n");
    // The full wording is matched and must occur exactly once: the first attempt, which moved
    // nothing, may not have logged it.
    EXPECT_EQ(syslogLinesWith("Moved the folder " + target_ + " of uid 65534 aside to " +
                              file.temporaryPath() + ": only the service may write that name.")
                  .size(),
              1u);
}

TEST_F(ReplacementFileTest, MoveForeignFolderAsideTakesOnlyAnotherUsersFolder)
{
    // Passed to all three refused calls and still empty after them, so a refusal does not write to
    // it. Each refusal has its own errno: ENOTDIR for a file, ENOENT for nothing, EEXIST for
    // root's own folder.
    std::string movedTo;
    // A file (root's): not a folder.
    EXPECT_FALSE(zuapal::moveForeignFolderAside(target_, &movedTo));
    EXPECT_EQ(errno, ENOTDIR);
    // Nothing there.
    ASSERT_EQ(::unlink(target_.c_str()), 0);
    EXPECT_FALSE(zuapal::moveForeignFolderAside(target_, &movedTo));
    EXPECT_EQ(errno, ENOENT);
    // Root's own folder.
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    EXPECT_FALSE(zuapal::moveForeignFolderAside(target_, &movedTo));
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::rmdir(target_.c_str()), 0);
    // plantForeignFolder begins by unlinking the target, so a file has to be there again.
    writeFile(target_, "");
    EXPECT_TRUE(movedTo.empty());
    EXPECT_EQ(namesStartingWith(folder_, "target.moved-"), std::vector<std::string>{});

    plantForeignFolder();
    ASSERT_TRUE(zuapal::moveForeignFolderAside(target_, &movedTo)) << std::strerror(errno);
    // Unlike the swap in commit, this leaves nothing at the target's name.
    EXPECT_FALSE(lstatOf(target_).present);
    EXPECT_EQ(movedTo.rfind(target_ + ".moved-", 0), 0u) << movedTo;
    // ".moved-" is seven characters and six more make the name unique, thirteen in all.
    EXPECT_EQ(movedTo.size(), target_.size() + 13);
    const Stat aside = lstatOf(movedTo);
    ASSERT_TRUE(aside.present);
    EXPECT_EQ(aside.info.st_uid, kOtherUid);
    EXPECT_EQ(readFile(movedTo + "/keep"), "his\n");
}

} // namespace
