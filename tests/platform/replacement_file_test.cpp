// Replacing a file whole (zuapal/ReplacementFile.h): what the target holds
// after each failed step, the mode given, the temporary names, which
// descriptors are synced for each choice, and another user's folder at the
// target's name. Its own program: it stands in for fsync, to see and to fail
// the syncs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuapal/FileDescriptor.h"
#include "zuapal/ReplacementFile.h"
#include "zuapal/SwappedOutEntry.h"
#include "zutest/isolation.h"

namespace {

// What fsync was asked to sync while recording, and which kinds it fails.
struct SyncLog {
    bool recording = false;
    std::vector<char> kinds; // 'f' a regular file, 'd' a folder, '?' other
    bool failFolders = false;
    bool killAtFiles = false; // the process is killed (SIGKILL) at a file's sync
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
    if (g_syncs.recording)
        g_syncs.kinds.push_back(kind);
    if (g_syncs.killAtFiles && kind == 'f')
        ::kill(::getpid(), SIGKILL);
    if (g_syncs.failFolders && kind == 'd') {
        errno = EIO;
        return -1;
    }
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

// Gives what is at path, and for a folder everything in it, to the other
// user, links included (never following them); a second name of a file
// (root's, linked there) stays the file's owner's.
bool giveToOther(const std::string& path)
{
    bool given = ::lchown(path.c_str(), kOtherUid, kOtherUid) == 0;
    if (!S_ISDIR(lstatOf(path).info.st_mode))
        return given;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(path, error), end; given && !error && it != end;
         it.increment(error)) {
        const Stat entry = lstatOf(it->path());
        if (S_ISREG(entry.info.st_mode) && entry.info.st_nlink > 1)
            continue;
        given = ::lchown(it->path().c_str(), kOtherUid, kOtherUid) == 0;
    }
    return given && !error;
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
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0) << std::strerror(errno);
        // Everybody's, as /tmp is: the other user makes his things here.
        ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
        writeFile(target_, "old\n");
    }
    void TearDown() override { g_syncs = SyncLog(); }

    // A folder of the other user's at the target's name (or at path), with a
    // file in it.
    void plantForeignFolder() { plantForeignFolder(target_); }
    void plantForeignFolder(const std::string& path)
    {
        ::unlink(path.c_str());
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/keep", "his\n");
        ZUTEST_REQUIRE(::chown(path.c_str(), kOtherUid, kOtherUid) == 0,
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
        EXPECT_EQ(file.temporaryPath().rfind(target_ + ".new-", 0), 0u) << file.temporaryPath();
        EXPECT_EQ(file.temporaryPath().size(), target_.size() + 11);
        ASSERT_TRUE(file.write("new", 3));
        ASSERT_TRUE(file.write("\n", 1));
        EXPECT_EQ(readFile(target_), "old\n") << "the target changed before the commit";
        ASSERT_TRUE(file.commit(mode, Sync::none)) << std::strerror(file.error());
        EXPECT_EQ(file.failedStep(), ReplaceStep::none);
        const Stat after = lstatOf(target_);
        ASSERT_TRUE(after.present);
        EXPECT_TRUE(S_ISREG(after.info.st_mode));
        EXPECT_EQ(after.info.st_mode & 07777, mode);
        EXPECT_EQ(readFile(target_), "new\n");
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
// fails on it; with it, the folder is swapped for the new file and then
// removed with what is in it, and the warning says so.
TEST_F(ReplacementFileTest, AnotherUsersFolderIsSwappedOutAndRemovedOnlyWhenAsked)
{
    plantForeignFolder();
    {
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
    EXPECT_FALSE(lstatOf(file.temporaryPath()).present);
    EXPECT_EQ(namesStartingWith(folder_, "target."), std::vector<std::string>{});
    EXPECT_EQ(syslogLinesWith("Removed the folder " + target_ +
                              " of uid 65534: only the service may write that name.")
                  .size(),
              1u);

    // A client's request file leaves the reporting to the service.
    const std::string request = folder_ + "/request";
    plantForeignFolder(request);
    ReplacementFile::Options quiet = options;
    quiet.reportClearedFolder = false;
    ReplacementFile trigger(request, quiet);
    ASSERT_TRUE(trigger.commit(0644, Sync::none)) << std::strerror(trigger.error());
    EXPECT_TRUE(S_ISREG(lstatOf(request).info.st_mode));
    EXPECT_EQ(syslogLinesWith(request).size(), 0u);
}

// Another user's folder too big to remove within the limits is kept under
// the one set-aside name, however many there are: the set-aside folder takes
// in the next, and anything else at that name changes places and goes.
TEST_F(ReplacementFileTest, FoldersTooBigToRemoveLeaveOneNameAside)
{
    ReplacementFile::Options options;
    options.clearForeignFolder = true;
    const std::string aside = target_ + ".set-aside";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        plantForeignFolder();
        for (int i = 0; i < 300; ++i)
            writeFile(target_ + "/f" + std::to_string(i), "x");
        if (round == 2) {
            // Another user's file at the set-aside name: it goes instead.
            ASSERT_EQ(::rename(aside.c_str(), (folder_ + "/kept-by-test").c_str()), 0);
            writeFile(aside, "");
            ASSERT_TRUE(giveToOther(aside));
        }
        ReplacementFile file(target_, options);
        ASSERT_TRUE(file.write("new\n", 4));
        ASSERT_TRUE(file.commit(0644, Sync::none)) << std::strerror(file.error());
        EXPECT_EQ(readFile(target_), "new\n");
        EXPECT_FALSE(lstatOf(file.temporaryPath()).present);
        const Stat left = lstatOf(aside);
        ASSERT_TRUE(left.present);
        EXPECT_TRUE(S_ISDIR(left.info.st_mode));
        EXPECT_EQ(left.info.st_uid, kOtherUid);
        EXPECT_EQ(namesStartingWith(folder_, "target."), std::vector<std::string>{"target.set-aside"});
    }
    EXPECT_EQ(syslogLinesWith("Moved the folder " + target_ + " of uid 65534 aside to " + aside +
                              ": only the service may write that name.")
                  .size(),
              1u);
}

// Another user who knows both folders' inode numbers can take, in each, the
// name that the other would be moved in under, and make both too deep to
// remove, so that neither takes the other in. The swapped-out folder goes into
// the set-aside one all the same, under a name he cannot guess: nothing of his
// is left at our new file's name.
TEST_F(ReplacementFileTest, NamesTakenInTheSetAsideFolderDoNotKeepTheNextOut)
{
    const std::string swapped = folder_ + "/target.new-Ab12Cd";
    const std::string aside = target_ + ".set-aside";
    const zuapal::DisposalLimits small{8, 2};
    ASSERT_EQ(::mkdir(swapped.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(aside.c_str(), 0755), 0);
    const auto deeperThanTheLimit = [](std::string at) {
        if (::mkdir(at.c_str(), 0755) != 0)
            return false;
        for (int level = 0; level < 3; ++level) {
            at += "/c";
            if (::mkdir(at.c_str(), 0755) != 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(deeperThanTheLimit(aside + "/swapped-" + std::to_string(lstatOf(swapped).info.st_ino)));
    ASSERT_TRUE(deeperThanTheLimit(swapped + "/swapped-" + std::to_string(lstatOf(aside).info.st_ino)));
    ZUTEST_REQUIRE(giveToOther(swapped) && giveToOther(aside),
                   "root, to give files to another user: " << std::strerror(errno));

    EXPECT_EQ(zuapal::disposeOfSwappedOut(swapped, aside, small), zuapal::Disposal::setAside);
    EXPECT_FALSE(lstatOf(swapped).present);
    const Stat left = lstatOf(aside);
    ASSERT_TRUE(left.present);
    EXPECT_TRUE(S_ISDIR(left.info.st_mode));
    EXPECT_EQ(left.info.st_uid, kOtherUid);
    EXPECT_EQ(namesStartingWith(folder_, "target."), std::vector<std::string>{"target.set-aside"});
}

// What a swap brought out of one of our names, by kind: removed whole within
// the limits (never following a link, never entering another file system),
// set aside when bigger or deeper, left alone when it is root's.
TEST_F(ReplacementFileTest, DisposalRemovesWithinItsLimitsAndFollowsNothing)
{
    writeFile(folder_ + "/rootsfile", "keep\n");
    ASSERT_EQ(::chmod((folder_ + "/rootsfile").c_str(), 0666), 0);
    const std::string mounted = folder_ + "/rootsfolder";
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    writeFile(mounted + "/inside", "keep\n");
    const std::string swapped = folder_ + "/target.Ab12Cd";
    const std::string aside = target_ + ".set-aside";
    const zuapal::DisposalLimits small{8, 2};
    struct Case {
        const char* what;
        int (*plant)(const std::string& at, const std::string& folder); // then given to the other user
        bool mounts;                                                    // a folder of root's mounted in it
        zuapal::Disposal expected;
    };
    const Case cases[] = {
        {"a file",
         [](const std::string& at, const std::string&) {
             return ::close(::open(at.c_str(), O_WRONLY | O_CREAT, 0644));
         },
         false, zuapal::Disposal::removed},
        {"a folder with links to root's files, nested",
         [](const std::string& at, const std::string& folder) {
             const bool made = ::mkdir(at.c_str(), 0755) == 0 && ::mkdir((at + "/sub").c_str(), 0755) == 0 &&
                               ::symlink((folder + "/rootsfile").c_str(), (at + "/sub/link").c_str()) == 0 &&
                               ::symlink(folder.c_str(), (at + "/folderlink").c_str()) == 0 &&
                               ::link((folder + "/rootsfile").c_str(), (at + "/hard").c_str()) == 0;
             return made ? 0 : 1;
         },
         false, zuapal::Disposal::removed},
        {"a folder with something mounted in it",
         [](const std::string& at, const std::string&) {
             return ::mkdir(at.c_str(), 0755) == 0 && ::mkdir((at + "/mnt").c_str(), 0755) == 0 ? 0 : 1;
         },
         true, zuapal::Disposal::setAside},
        {"more entries than the limit",
         [](const std::string& at, const std::string&) {
             if (::mkdir(at.c_str(), 0755) != 0)
                 return 1;
             for (int i = 0; i < 9; ++i)
                 ::close(::open((at + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
             return 0;
         },
         false, zuapal::Disposal::setAside},
        {"deeper than the limit",
         [](const std::string& at, const std::string&) {
             return ::mkdir(at.c_str(), 0755) == 0 && ::mkdir((at + "/1").c_str(), 0755) == 0 &&
                            ::mkdir((at + "/1/2").c_str(), 0755) == 0 &&
                            ::mkdir((at + "/1/2/3").c_str(), 0755) == 0
                        ? 0
                        : 1;
         },
         false, zuapal::Disposal::setAside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, c.plant(swapped, folder_));
        ZUTEST_REQUIRE(giveToOther(swapped), "root, to give files to another user: " << std::strerror(errno));
        if (c.mounts)
            ZUTEST_REQUIRE(::mount(mounted.c_str(), (swapped + "/mnt").c_str(), nullptr, MS_BIND, nullptr) ==
                               0,
                           "a bind mount: " << std::strerror(errno));
        EXPECT_EQ(zuapal::disposeOfSwappedOut(swapped, aside, small), c.expected);
        if (c.mounts)
            ::umount2((aside + "/mnt").c_str(), MNT_DETACH);
        EXPECT_FALSE(lstatOf(swapped).present);
        EXPECT_EQ(lstatOf(aside).present, c.expected == zuapal::Disposal::setAside);
        EXPECT_EQ(readFile(folder_ + "/rootsfile"), "keep\n");
        EXPECT_EQ(lstatOf(folder_ + "/rootsfile").info.st_nlink, 1u);
        EXPECT_EQ(readFile(mounted + "/inside"), "keep\n");
        ASSERT_EQ(std::system(("rm -rf " + aside).c_str()), 0);
    }

    // Root's own folder is nobody else's to clear: left as it is.
    ASSERT_EQ(::mkdir(swapped.c_str(), 0755), 0);
    writeFile(swapped + "/inside", "keep\n");
    EXPECT_EQ(zuapal::disposeOfSwappedOut(swapped, aside, small), zuapal::Disposal::kept);
    EXPECT_EQ(readFile(swapped + "/inside"), "keep\n");
}

// Each replacement first removes what writes of the same target killed before
// their rename left: regular files of this user with one name and exactly the
// new files' form, that no live writer holds. Nothing else of that form, and
// no file beside it, is touched: not an administrator's copies with six
// letters after the target's name either.
TEST_F(ReplacementFileTest, LeftoversOfKilledWritesAreRemovedByTheNext)
{
    writeFile(folder_ + "/rootsfile", "keep\n");
    for (const char* name : {"target.new-Ab12Cd", "target.new-zzzzzz", "target.new-000000"})
        writeFile(folder_ + "/" + name, "half");
    writeFile(folder_ + "/target.new-Ab-12C", "keep");
    writeFile(folder_ + "/target.new-1234567", "keep");
    writeFile(folder_ + "/target.new-bak", "keep");
    writeFile(folder_ + "/target.backup", "keep");
    writeFile(folder_ + "/target.before", "keep");
    writeFile(folder_ + "/other.new-Ab12Cd", "keep");
    ASSERT_EQ(::link((folder_ + "/rootsfile").c_str(), (folder_ + "/target.new-hardln").c_str()), 0);
    ASSERT_EQ(::symlink((folder_ + "/rootsfile").c_str(), (folder_ + "/target.new-symlnk").c_str()), 0);
    ASSERT_EQ(::mkdir((folder_ + "/target.new-folder").c_str(), 0755), 0);
    writeFile(folder_ + "/target.new-others", "his");
    ZUTEST_REQUIRE(::chown((folder_ + "/target.new-others").c_str(), kOtherUid, kOtherUid) == 0,
                   "root, to give a file to another user: " << std::strerror(errno));

    // A write in progress (another thread or process) keeps its new file.
    ReplacementFile inProgress(target_);
    ASSERT_TRUE(inProgress.write("first\n", 6));
    {
        ReplacementFile file(target_);
        ASSERT_TRUE(file.write("second\n", 7));
        ASSERT_TRUE(file.commit(0644, Sync::none));
    }
    std::vector<std::string> left = namesStartingWith(folder_, "target.");
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {
        "target.new-1234567", "target.new-Ab-12C",
        "target.new-bak",     "target.backup",
        "target.before",      "target.new-folder",
        "target.new-hardln",  "target.new-others",
        "target.new-symlnk",  inProgress.temporaryPath().substr(folder_.size() + 1)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    ASSERT_TRUE(inProgress.commit(0644, Sync::none)) << std::strerror(inProgress.error());
    EXPECT_EQ(readFile(target_), "first\n");
    EXPECT_EQ(readFile(folder_ + "/rootsfile"), "keep\n");
    EXPECT_EQ(readFile(folder_ + "/other.new-Ab12Cd"), "keep");
    for (const char* copy : {"target.backup", "target.before"})
        EXPECT_EQ(readFile(folder_ + "/" + copy), "keep") << copy;
}

// Writers killed at random moments: never more than one new file is left,
// the target is always one version whole, and the next write leaves none.
TEST_F(ReplacementFileTest, KilledWritesLeaveAtMostOneLeftover)
{
    const std::string older(size_t(4) << 20, 'o');
    const std::string newer(size_t(4) << 20, 'n');
    writeFile(target_, older);
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (int i = 0;; ++i) {
                ReplacementFile file(target_);
                const std::string& text = i % 2 == 0 ? newer : older;
                file.write(text.data(), text.size());
                file.commit(0644, Sync::none);
                if (i == 0 && ::write(ready[1], "r", 1) != 1)
                    ::_exit(2);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // The pause only chooses the moment of the kill; nothing waits on it.
        ::usleep(useconds_t(round * 97 % 5000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        ASSERT_LE(namesStartingWith(folder_, "target.").size(), 1u) << "round " << round;
        const std::string now = readFile(target_);
        ASSERT_TRUE(now == older || now == newer) << "round " << round << ": " << now.size() << " bytes";
    }
    ReplacementFile file(target_);
    ASSERT_TRUE(file.write("new\n", 4));
    ASSERT_TRUE(file.commit(0644, Sync::none));
    EXPECT_EQ(namesStartingWith(folder_, "target."), std::vector<std::string>{});
}

// The settings that an administrator set up keep their owner, group and mode;
// a target that is new takes the mode given.
TEST_F(ReplacementFileTest, TheReplacedFilesOwnerAndModeCanBeKept)
{
    ZUTEST_REQUIRE(::chown(target_.c_str(), kOtherUid, kOtherUid + 1) == 0,
                   "root, to give a file to another user: " << std::strerror(errno));
    ASSERT_EQ(::chmod(target_.c_str(), 02640), 0);
    ReplacementFile::Options options;
    options.keepOwnerAndMode = true;
    {
        ReplacementFile file(target_, options);
        ASSERT_TRUE(file.write("new\n", 4));
        ASSERT_TRUE(file.commit(0600, Sync::none)) << std::strerror(file.error());
    }
    Stat after = lstatOf(target_);
    EXPECT_EQ(after.info.st_uid, kOtherUid);
    EXPECT_EQ(after.info.st_gid, kOtherUid + 1);
    EXPECT_EQ(after.info.st_mode & 07777, 02640u);
    EXPECT_EQ(readFile(target_), "new\n");

    ASSERT_EQ(::unlink(target_.c_str()), 0);
    ReplacementFile file(target_, options);
    ASSERT_TRUE(file.write("new\n", 4));
    ASSERT_TRUE(file.commit(0600, Sync::none)) << std::strerror(file.error());
    after = lstatOf(target_);
    EXPECT_EQ(after.info.st_uid, 0u);
    EXPECT_EQ(after.info.st_mode & 07777, 0600u);
}

// A write that keeps the replaced file's owner gives its new file that owner
// before the sync, so a write killed there leaves a file of his. Each next
// write removes it all the same: at most one is ever left. Such a file of a
// third user's is not this target's and stays.
TEST_F(ReplacementFileTest, KilledWritesOfAFileOfAnotherOwnerLeaveAtMostOneLeftover)
{
    ZUTEST_REQUIRE(::chown(target_.c_str(), kOtherUid, kOtherUid) == 0,
                   "root, to give a file to another user: " << std::strerror(errno));
    ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
    const std::string third = "target.new-third1";
    writeFile(folder_ + "/" + third, "his");
    ASSERT_EQ(::chown((folder_ + "/" + third).c_str(), 4242, 4242), 0);
    ReplacementFile::Options options;
    options.keepOwnerAndMode = true;
    // The new files other than the third user's.
    const auto leftovers = [&] {
        std::vector<std::string> names = namesStartingWith(folder_, "target.new-");
        names.erase(std::remove(names.begin(), names.end(), third), names.end());
        return names;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_syncs.killAtFiles = true;
            ReplacementFile file(target_, options);
            file.write("new\n", 4);
            file.commit(0600, Sync::file);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::vector<std::string> left = leftovers();
        ASSERT_EQ(left.size(), 1u) << left.size() << " new files left";
        const Stat leftover = lstatOf(folder_ + "/" + left.front());
        EXPECT_EQ(leftover.info.st_uid, kOtherUid);
        EXPECT_EQ(leftover.info.st_mode & 07777, 0640u);
        EXPECT_EQ(readFile(target_), "old\n");
    }
    {
        ReplacementFile file(target_, options);
        ASSERT_TRUE(file.write("new\n", 4));
        ASSERT_TRUE(file.commit(0600, Sync::file)) << std::strerror(file.error());
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(readFile(folder_ + "/" + third), "his");
    const Stat after = lstatOf(target_);
    EXPECT_EQ(after.info.st_uid, kOtherUid);
    EXPECT_EQ(after.info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(target_), "new\n");
}

TEST_F(ReplacementFileTest, LinkedFileFollowsTheChainToItsEnd)
{
    ASSERT_EQ(::mkdir((folder_ + "/real").c_str(), 0755), 0);
    writeFile(folder_ + "/real/settings", "x");
    ASSERT_EQ(::symlink("real/settings", (folder_ + "/relative").c_str()), 0);
    ASSERT_EQ(::symlink((folder_ + "/relative").c_str(), (folder_ + "/absolute").c_str()), 0);
    ASSERT_EQ(::symlink("nothing-yet", (folder_ + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (folder_ + "/loop").c_str()), 0);
    std::string file;
    ASSERT_TRUE(zuapal::linkedFile(target_, &file));
    EXPECT_EQ(file, target_);
    ASSERT_TRUE(zuapal::linkedFile(folder_ + "/absolute", &file));
    EXPECT_EQ(file, folder_ + "/real/settings");
    ASSERT_TRUE(zuapal::linkedFile(folder_ + "/dangling", &file));
    EXPECT_EQ(file, folder_ + "/nothing-yet");
    EXPECT_FALSE(zuapal::linkedFile(folder_ + "/loop", &file));
    EXPECT_EQ(errno, ELOOP);
}

} // namespace
