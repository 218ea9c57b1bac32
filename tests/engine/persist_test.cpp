// Saving the runtime settings as the persistent ones (zukron_persistConfig):
// the persistent file is replaced by a new one, never rewritten in place, so a
// reader sees the old settings or the new ones whole; a save killed midway
// leaves at most one hidden file beside it, which the next save removes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "product_paths/ProductPaths.h"
#include "zuerr/status.h"
#include "zutest/files.h"
#include "zutest/isolation.h"

// Set in a child that is to be killed at the moment a save syncs its new
// file: after the new file got the settings' owner and mode, before its rename.
static bool g_killAtSync = false;

// Every fsync of this program comes here, the engine's included.
extern "C" int fsync(int fd)
{
    if (g_killAtSync)
        ::kill(::getpid(), SIGKILL);
    return int(::syscall(SYS_fsync, fd));
}

namespace etest {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWhole(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Settings of a given size whose every byte tells which version they are.
std::string settingsOf(char version, size_t size)
{
    std::string text = "{\"v\":\"";
    text.append(size, version);
    return text + "\"}\n";
}

// What a failed comparison shows of such settings: their size and version.
std::string describe(const std::string& text)
{
    return std::to_string(text.size()) + " bytes of '" + (text.size() > 6 ? text.substr(6, 1) : "") + "'";
}

class PersistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(paths_.runStateDir());
        fs::create_directories(paths_.sharedStateDir());
        runtime_ = paths_.runtimeSettingsPath();
        persistent_ = paths_.persistentSettingsPath();
    }

    int32_t save()
    {
        Status status;
        zukron_persistConfig(status);
        EXPECT_EQ(status.code(), 0) << status.details();
        return status.code();
    }

    // A save in a process of its own, as the next service's first save: a
    // process sweeps the leftovers once, before its first new file. True
    // when it succeeded.
    static bool saveInANewProcess()
    {
        const pid_t next = ::fork();
        if (next == 0) {
            zuerr_Status status{0, 0, defaultJsonResize, nullptr};
            zukron_persistConfig(&status);
            ::_exit(status.code == 0 ? 0 : 1);
        }
        int exit = 0;
        return next > 0 && ::waitpid(next, &exit, 0) == next && WIFEXITED(exit) && WEXITSTATUS(exit) == 0;
    }

    // Hidden files beside the persistent settings that a save may leave.
    std::vector<std::string> leftovers() const
    {
        const std::string prefix = "." + fs::path(persistent_).filename().string() + ".";
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(paths_.sharedStateDir())) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(name);
            }
        }
        return found;
    }

    const ProductPaths paths_{false};
    std::string runtime_;
    std::string persistent_;
};

TEST_F(PersistTest, TheTargetIsReplacedByANewFile)
{
    writeWhole(persistent_, settingsOf('o', 1000));
    writeWhole(runtime_, settingsOf('n', 5000));
    ASSERT_EQ(::chmod(runtime_.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(persistent_.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(persistent_.c_str(), &before), 0);
    // A reader that opened the old settings keeps reading them whole.
    const int reader = ::open(persistent_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    ASSERT_EQ(save(), 0);
    struct stat after {};
    ASSERT_EQ(::stat(persistent_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    // The administrator's mode stays; the runtime file's is not taken over.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    const std::string now = readWhole(persistent_);
    EXPECT_TRUE(now == settingsOf('n', 5000)) << describe(now);
    std::string old(2000, '\0');
    const ssize_t got = ::pread(reader, &old[0], old.size(), 0);
    ::close(reader);
    ASSERT_GE(got, 0);
    old.resize(size_t(got));
    EXPECT_TRUE(old == settingsOf('o', 1000)) << describe(old);
    EXPECT_TRUE(leftovers().empty());
}

// Settings the administrator set up: a symbolic link, to a file of another
// owner and group with mode 0640, stays a link; the file it leads to gets the
// saved text, atomically in its own folder, and keeps owner, group and mode.
// Settings that are new take the runtime file's mode.
TEST_F(PersistTest, ALinkAndTheFileItLeadsToStayAsTheyWereSetUp)
{
    const std::string real = paths_.sharedStateDir() + "/admin";
    fs::create_directories(real);
    const std::string file = real + "/kron-settings.json";
    writeWhole(file, settingsOf('o', 100));
    ZUTEST_REQUIRE(::chown(file.c_str(), 65534, 65533) == 0, "root, to give a file to another user");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("admin/kron-settings.json", persistent_.c_str()), 0);
    writeWhole(runtime_, settingsOf('n', 200));
    ASSERT_EQ(::chmod(runtime_.c_str(), 0644), 0);

    ASSERT_EQ(save(), 0);
    struct stat link {};
    ASSERT_EQ(::lstat(persistent_.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(fs::read_symlink(persistent_), "admin/kron-settings.json");
    EXPECT_EQ(zutest::describeFile(file), "file 0640 65534:65533");
    EXPECT_TRUE(readWhole(file) == settingsOf('n', 200)) << describe(readWhole(file));
    for (const auto& entry : fs::directory_iterator(real))
        EXPECT_EQ(entry.path(), file) << "left beside the settings";

    ASSERT_EQ(::unlink(persistent_.c_str()), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0640), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(zutest::describeFile(persistent_).substr(0, 9), "file 0640");
}

// A reader busy on the persistent settings during many saves of two large
// versions only ever reads one version whole.
TEST_F(PersistTest, AConcurrentReaderNeverSeesAPartialFile)
{
    constexpr size_t kSize = size_t(4) << 20;
    const std::string first = settingsOf('a', kSize);
    const std::string second = settingsOf('b', kSize);
    writeWhole(persistent_, first);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = readWhole(persistent_);
            ++reads;
            if (seen != first && seen != second) {
                ++partial;
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        writeWhole(runtime_, i % 2 == 0 ? second : first);
        save();
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_TRUE(readWhole(persistent_) == first);
}

// Saves killed with SIGKILL at random moments: never more than one hidden
// file is left beside the settings, the settings themselves are always one
// version whole, and the next save removes the leftover.
TEST_F(PersistTest, KilledSavesLeaveAtMostOneLeftover)
{
    constexpr size_t kSize = size_t(8) << 20;
    const std::string older = settingsOf('o', kSize);
    const std::string newer = settingsOf('n', kSize);
    writeWhole(persistent_, older);
    writeWhole(runtime_, newer);
    // How long one save takes here, so the kills spread over whole saves.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(save(), 0);
    const auto oneSave =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> moment(0, std::max<int64_t>(oneSave.count() * 2, 1));

    for (int round = 0; round < 50; ++round) {
        writeWhole(runtime_, round % 2 == 0 ? older : newer);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(2);
            }
            for (;;) {
                zuerr_Status status{0, 0, defaultJsonResize, nullptr};
                zukron_persistConfig(&status);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // The pause only chooses the moment of the kill; nothing waits on it.
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::vector<std::string> left = leftovers();
        ASSERT_LE(left.size(), 1u) << "round " << round << ": " << left.size() << " files, first "
                                   << left.front();
        const std::string settings = readWhole(persistent_);
        ASSERT_TRUE(settings == older || settings == newer)
            << "round " << round << ": " << describe(settings);
    }
    // This process swept at its first save above.
    ASSERT_TRUE(saveInANewProcess());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_TRUE(readWhole(persistent_) == readWhole(runtime_));
}

// Settings of another owner (uid 1000, mode 0640): each save gives its new
// file that owner and mode before it syncs it, so a save killed then leaves
// a file of his. Never more than one is left, and the next save of a new
// process removes it.
TEST_F(PersistTest, KilledSavesOfSettingsOfAnotherOwnerLeaveAtMostOneLeftover)
{
    writeWhole(persistent_, settingsOf('o', 100));
    writeWhole(runtime_, settingsOf('n', 100));
    ZUTEST_REQUIRE(::chown(persistent_.c_str(), 1000, 1000) == 0, "root, to give a file to another user");
    ASSERT_EQ(::chmod(persistent_.c_str(), 0640), 0);
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killAtSync = true;
            zuerr_Status status{0, 0, defaultJsonResize, nullptr};
            zukron_persistConfig(&status);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": " << status;
        const std::vector<std::string> left = leftovers();
        ASSERT_EQ(left.size(), 1u) << "round " << round << ": " << left.size() << " files";
        struct stat info {};
        ASSERT_EQ(::lstat((paths_.sharedStateDir() + "/" + left.front()).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1000u);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_TRUE(readWhole(persistent_) == settingsOf('o', 100)) << describe(readWhole(persistent_));
    }
    ASSERT_TRUE(saveInANewProcess());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    struct stat after {};
    ASSERT_EQ(::lstat(persistent_.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1000u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(readWhole(persistent_) == settingsOf('n', 100)) << describe(readWhole(persistent_));
}

// Saves of several processes at once take turns: none removes the new file of
// another before its rename, so every save succeeds and nothing is left.
TEST_F(PersistTest, SavesOfSeveralProcessesAtOnceAllSucceed)
{
    constexpr int kProcesses = 4;
    constexpr int kSaves = 25;
    writeWhole(runtime_, settingsOf('n', size_t(1) << 20));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 0) {
                ::_exit(3);
            }
            int failures = 0;
            for (int save = 0; save < kSaves; ++save) {
                zuerr_Status status{0, 0, defaultJsonResize, nullptr};
                zukron_persistConfig(&status);
                failures += status.code != 0 ? 1 : 0;
                defaultJsonResize(&status, 0);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]); // every child starts when it reads the end of the pipe
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process had failed saves";
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_TRUE(readWhole(persistent_) == readWhole(runtime_));
}

// Files of that form left by earlier saves are removed by the next save;
// other files beside the settings are left alone.
TEST_F(PersistTest, TheNextSaveRemovesLeftoversOfEarlierSaves)
{
    const std::string dir = paths_.sharedStateDir() + "/";
    const std::string base = fs::path(persistent_).filename().string();
    const std::string saving = "." + base + ".saving-";
    for (const std::string& name : {saving + "Ab12Cd", saving + "zzzzzz", saving + "000000"}) {
        writeWhole(dir + name, "{\"half");
    }
    const std::vector<std::string> kept = {base + ".bak", "." + base + ".orig", "." + base + ".backup",
                                           saving + "Ab-12C", saving + "1234567"};
    for (const std::string& name : kept) {
        writeWhole(dir + name, "keep");
    }
    writeWhole(runtime_, settingsOf('n', 10));
    ASSERT_EQ(save(), 0);
    std::vector<std::string> left = leftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"." + base + ".backup", "." + base + ".orig",
                                              saving + "1234567", saving + "Ab-12C"}));
    for (const std::string& name : kept) {
        EXPECT_EQ(readWhole(dir + name), "keep") << name;
    }
    EXPECT_EQ(readWhole(persistent_), settingsOf('n', 10));
}

} // namespace
} // namespace etest
