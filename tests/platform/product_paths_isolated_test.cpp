// Product paths on the system's own fixed places: the default directories
// without relocation, the maker's shared-directory file under /etc, and the
// warnings sent to /dev/log. These run only inside the isolation launcher;
// each probe then lays scratch layers over the real directories in a mount
// namespace of its own, so what is "installed" is decided by the test and
// nothing real is changed.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_support.h"
#include "zutest/files.h"
#include "zutest/isolation.h"

using platformtest::ProbeEnv;
using platformtest::ProbeResult;
using platformtest::readLines;
using platformtest::runProbe;
using platformtest::writeFile;
using zutest::makeDirs;

namespace {

// These three are the keys of Layers::uppers_ and the DIR part of the probe's --overlay option, so
// they must be spelled the same in each call: with a trailing slash the same directory would get a
// second layer. kDefaultCurrentLayout writes the same places out in full and has to change with
// them.
const char kLibDir[] = "/usr/lib/x86_64-linux-gnu";
const char kBinDir[] = "/usr/bin";
const char kEtcDir[] = "/etc";

// Upper layers for the probe's overlays, in the launcher's private /tmp.
class Layers {
public:
    // mkdtemp writes the chosen name into pattern, hence a writable array. On failure base_ is
    // empty and ok() returns false; the tests assert ok() before they add entries, because upperOf
    // would otherwise make its folders at the root, starting with /0.
    Layers()
    {
        char pattern[] = "/tmp/platform-layers.XXXXXX";
        base_ = mkdtemp(pattern) ? pattern : "";
    }

    // path (relative to dir) is a directory or an empty file there.
    void present(const std::string& dir, const std::string& path, bool directory)
    {
        std::string upper = upperOf(dir);
        std::string full = upper + "/" + path;
        makeDirs(full.substr(0, full.rfind('/')));
        // An upper directory merges with one of the same name below it, so the machine's own
        // entries stay visible inside; an upper file hides whatever the machine has there.
        if (directory)
            makeDirs(full);
        else
            writeFile(full, "");
    }

    void file(const std::string& dir, const std::string& path, const std::string& content)
    {
        std::string full = upperOf(dir) + "/" + path;
        // For "zuware/share/share.dir" this makes zuware/share in the layer. Those parents merge
        // with the real ones, so only the named file is added or covered.
        makeDirs(full.substr(0, full.rfind('/')));
        writeFile(full, content);
    }

    // path is not there, even when the machine has it (a whiteout hides it).
    void absent(const std::string& dir, const std::string& path)
    {
        // Asking for the layer before the check gives the directory its overlay even when there
        // turns out to be nothing to hide.
        std::string upper = upperOf(dir);
        struct stat info;
        // The real directory is looked at here, since the overlays are mounted only in the probe's
        // namespace. lstat also finds a dangling link; a name the machine lacks needs no whiteout.
        if (lstat((dir + "/" + path).c_str(), &info) != 0)
            return;
        std::string full = upper + "/" + path;
        makeDirs(full.substr(0, full.rfind('/')));
        // Overlayfs takes a character device numbered 0/0 in the upper layer to mean that the name
        // is deleted. If the node cannot be made, the assertion leaves just this method: the
        // failure is recorded and the test goes on.
        ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0600, makedev(0, 0)), 0) << "whiteout " << full;
    }

    // The probe stops reading options at the first argument without "--", so the scenario goes
    // last, and --unshare goes first so that the mounts land in the private namespace. One layer
    // over /usr/bin gives: --unshare --overlay /usr/bin=BASE/0 paths.
    std::vector<std::string> probeArgs(const std::vector<std::string>& scenario) const
    {
        std::vector<std::string> args{"--unshare"};
        // The map yields its directories sorted: /etc, /usr/bin, /usr/lib/x86_64-linux-gnu. None
        // lies inside another, so no mount covers an earlier one.
        for (const auto& [dir, upper] : uppers_) {
            args.push_back("--overlay");
            args.push_back(dir + "=" + upper);
        }
        args.insert(args.end(), scenario.begin(), scenario.end());
        return args;
    }

    bool ok() const { return !base_.empty(); }

private:
    // Each directory has one upper layer, made at its first use, so that several present, file and
    // absent calls on it add up in a single overlay.
    std::string upperOf(const std::string& dir)
    {
        auto found = uppers_.find(dir);
        if (found != uppers_.end())
            return found->second;
        // The number is the map's size before the insertion: 0 for the first directory, 1 for the
        // second. Entries are never removed, so no number comes twice. The probe puts its work
        // folder beside the layer, as BASE/0.work, because overlayfs wants both on one filesystem.
        std::string upper = base_ + "/" + std::to_string(uppers_.size());
        makeDirs(upper);
        uppers_[dir] = upper;
        return upper;
    }

    std::string base_;
    std::map<std::string, std::string> uppers_;
};

// Only the fields in expected are compared, so a test can list just those its scenario decides;
// further output of the probe is ignored.
void expectFields(const ProbeResult& result, const std::map<std::string, std::string>& expected)
{
    for (const auto& [field, value] : expected) {
        auto found = result.values.find(field);
        // Stops before the end iterator is used below. It leaves this helper alone, not the
        // calling test.
        ASSERT_NE(found, result.values.end()) << field << " missing:\n" << result.out << result.err;
        EXPECT_EQ(found->second, value) << field;
    }
}

// Without the "new" argument the probe builds ProductPaths(false), so the layout depends on what
// the layers show.
ProbeResult runPaths(const Layers& layers, const ProbeEnv& env = ProbeEnv{})
{
    return runProbe(layers.probeArgs({"paths"}), env);
}

// Two tests expect this same table: one where the getters work and one where each of them throws.
// A changed default has to hold for both.
const std::map<std::string, std::string> kDefaultCurrentLayout = {
    {"newLayout", "true"},
    {"libDir", "/usr/lib/x86_64-linux-gnu/zu-tempora"},
    {"libParentDir", "/usr/lib/x86_64-linux-gnu"},
    {"planForgePath", "/usr/lib/x86_64-linux-gnu/zu-tempora/planforge"},
    {"cliPath", "/usr/bin/zutemporacli"},
    {"timeReferencesDir", "/usr/lib/x86_64-linux-gnu/zu-tempora/timereferences"},
    {"timeKeepersDir", "/usr/lib/x86_64-linux-gnu/zu-tempora/timekeepers"},
    {"servosDir", "/usr/lib/x86_64-linux-gnu/zu-tempora/servos"},
    {"runStateDir", "/var/run/zu-tempora"},
    {"runtimeSettingsPath", "/var/run/zu-tempora/runtime_kron.json"},
    {"sysconfDir", "/etc"},
    {"sharedStateDir", "/var/lib/zu-tempora"},
    {"persistentSettingsPath", "/var/lib/zu-tempora/kron.json"},
    {"syncConfigPath", "/var/lib/zu-pulse/syncConfig.txt"},
    {"pidPath", "/var/run/zukrond.pid"},
    {"daemonPath", "/usr/bin/zukrond"},
    {"logPath", "/var/log/zukrond.log"},
    {"positionPath", "/var/lib/zu-tempora/position.json"},
};

// The library folder selects the current layout and the daemon is found in /usr/bin, so no path
// here comes from the shared directory and no share.dir is laid.
TEST(ProductPathsIsolated, DefaultCurrentLayout)
{
    Layers layers;
    ASSERT_TRUE(layers.ok());
    layers.present(kLibDir, "zu-tempora", true);
    layers.present(kBinDir, "zukrond", false);
    layers.absent(kBinDir, "zutemporacli"); // kept in this layout all the same

    ProbeResult result = runPaths(layers);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, kDefaultCurrentLayout);
}

// With the library folder hidden, the base is the text of share.dir without its newline, plus
// "/Tempora": "/opt/s\n" gives /opt/s/Tempora. The sync configuration, pid, log and position paths
// are the same as in the current layout.
TEST(ProductPathsIsolated, LegacyLayoutUnderTheSharedDirectory)
{
    Layers layers;
    ASSERT_TRUE(layers.ok());
    layers.absent(kLibDir, "zu-tempora");
    layers.file(kEtcDir, "zuware/share/share.dir", "/opt/s\n");
    layers.present(kBinDir, "zukrond", false);
    layers.present(kBinDir, "zutemporacli", false);

    ProbeResult result = runPaths(layers);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"newLayout", "false"},
                             {"libDir", "/opt/s/Tempora"},
                             {"libParentDir", "/opt/s/Tempora"},
                             {"planForgePath", "/opt/s/Tempora/Config/planForge"},
                             {"cliPath", "/usr/bin/zutemporacli"},
                             {"timeReferencesDir", "/opt/s/Tempora/TimeReferences"},
                             {"timeKeepersDir", "/opt/s/Tempora/TimeKeepers"},
                             {"servosDir", "/opt/s/Tempora/Servos"},
                             {"runStateDir", "/var/run/zuware/Tempora"},
                             {"runtimeSettingsPath", "/var/run/zuware/Tempora/runtime_kron.json"},
                             {"sysconfDir", "/etc/zuware/share/Tempora"},
                             {"sharedStateDir", "/opt/s/Tempora"},
                             {"persistentSettingsPath", "/opt/s/Tempora/kron.json"},
                             {"syncConfigPath", "/var/lib/zu-pulse/syncConfig.txt"},
                             {"pidPath", "/var/run/zukrond.pid"},
                             {"daemonPath", "/usr/bin/zukrond"},
                             {"logPath", "/var/log/zukrond.log"},
                             {"positionPath", "/var/lib/zu-tempora/position.json"},
                         });
}

// Here share.dir ends in a slash and a newline, and the results still have a single slash:
// "/opt/s/\n" gives /opt/s/Tempora/zukrond. Each program hidden from /usr/bin is expected in the
// shared directory instead.
TEST(ProductPathsIsolated, LegacyFallbacksForMissingPrograms)
{
    Layers layers;
    ASSERT_TRUE(layers.ok());
    layers.absent(kLibDir, "zu-tempora");
    layers.file(kEtcDir, "zuware/share/share.dir", "/opt/s/\n");
    layers.absent(kBinDir, "zukrond");
    layers.absent(kBinDir, "zutemporacli");

    ProbeResult result = runPaths(layers);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"newLayout", "false"},
                             {"cliPath", "/opt/s/Tempora/zutemporacli"},
                             {"daemonPath", "/opt/s/Tempora/zukrond"},
                         });
}

// The two programs differ in this layout: the command-line path stays in /usr/bin though nothing
// is there, while the daemon path falls back to the shared directory. That fallback is why
// share.dir is laid here too.
TEST(ProductPathsIsolated, CurrentLayoutWithoutTheDaemonInstalled)
{
    Layers layers;
    ASSERT_TRUE(layers.ok());
    layers.present(kLibDir, "zu-tempora", true);
    layers.file(kEtcDir, "zuware/share/share.dir", "/opt/s\n");
    layers.absent(kBinDir, "zukrond");
    layers.absent(kBinDir, "zutemporacli");

    ProbeResult result = runPaths(layers);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"newLayout", "true"},
                             {"cliPath", "/usr/bin/zutemporacli"},
                             {"daemonPath", "/opt/s/Tempora/zukrond"},
                         });
}

TEST(ProductPathsIsolated, LegacyLayoutWithoutSharedDirectoryFile)
{
    Layers layers;
    ASSERT_TRUE(layers.ok());
    layers.absent(kLibDir, "zu-tempora");
    // One whiteout on the top folder hides everything below it, share.dir included, and the
    // built-in /usr/local/zuware/share takes its place.
    layers.absent(kEtcDir, "zuware");
    layers.present(kBinDir, "zukrond", false);

    ProbeResult result = runPaths(layers);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"newLayout", "false"},
                             {"libDir", "/usr/local/zuware/share/Tempora"},
                             {"persistentSettingsPath", "/usr/local/zuware/share/Tempora/kron.json"},
                         });
}

// The message part of a raw syslog line with its severity ("<pri>... tag: text").
struct LogLine {
    // The low three bits of the "<pri>" number; the bits above them are the facility.
    int severity;
    std::string text;
};

// Lines of other programs are skipped by requiring both the leading '<' and the text "zusysq::".
// The text kept starts at that marker, so time and tag never enter the comparison.
std::vector<LogLine> warningsFrom(const std::string& sink)
{
    std::vector<LogLine> found;
    for (const std::string& line : readLines(sink)) {
        size_t at = line.find("zusysq::");
        if (line.size() < 3 || line[0] != '<' || at == std::string::npos)
            continue;
        // atoi starts after the '<' and stops at the '>': "<12>" gives 12, and 12 & 7 is 4, a
        // warning.
        found.push_back({std::atoi(line.c_str() + 1) & 7, line.substr(at)});
    }
    return found;
}

TEST(ProductPathsIsolated, EveryGetterThrowingGivesDefaultsAndOneWarningPerCall)
{
    const char* sink = std::getenv("ZUISOLATE_SYSLOG");
    ASSERT_NE(sink, nullptr) << "the launcher names its /dev/log sink";
    Layers layers;
    ASSERT_TRUE(layers.ok());
    layers.present(kLibDir, "zu-tempora", true);
    layers.present(kBinDir, "zukrond", false);

    // mkstemp fills in the name, so this is an array too. Its descriptor is closed at once because
    // writeFile opens the file again by name.
    char scriptPath[] = "/tmp/platform-script.XXXXXX";
    int fd = mkstemp(scriptPath);
    ASSERT_GE(fd, 0);
    close(fd);
    // A failure at this one name is enough: the table then carries an error and all six getters
    // throw, though none of them returns lib32dir.
    writeFile(scriptPath, "lib32dir -1\n");
    ProbeEnv env;
    env.relocationLibrary = true;
    env.vars["ZURELOC_SCRIPT"] = scriptPath;

    ProbeResult result = runPaths(layers, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, kDefaultCurrentLayout);

    // In the order the fields need them; the run-state and shared-state
    // directories are asked for several times, and each call warns.
    const std::vector<std::string> expected = {
        "zusysq::get_multiarchlibdir() failed", "zusysq::get_bindir() failed",
        "zusysq::get_runstatedir() failed",     "zusysq::get_sysconfdir() failed",
        "zusysq::get_sharedstatedir() failed",  "zusysq::get_sharedstatedir() failed",
        "zusysq::get_runstatedir() failed",     "zusysq::get_bindir() failed",
        "zusysq::get_localstatedir() failed",   "zusysq::get_sharedstatedir() failed",
    };
    // The probe has ended: past the sink's barrier, all it sent is there.
    ASSERT_TRUE(zutest::SyslogSink(sink).sync());
    const std::vector<LogLine> warnings = warningsFrom(sink);
    // The exact count comes first, both to catch an extra warning and because the loop indexes
    // warnings by the positions of expected.
    ASSERT_EQ(warnings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(warnings[i].text, expected[i]) << i;
        EXPECT_EQ(warnings[i].severity, 4) << "LOG_WARNING: " << expected[i];
    }
}

} // namespace
