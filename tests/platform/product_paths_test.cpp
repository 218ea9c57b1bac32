// Product paths whose every input lies in a scratch folder: the relocation
// stand-in moves all standard directories there, and the installation found
// there needs nothing of the maker's shared directory.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform_support.h"
#include "zutest/files.h"

using platformtest::ProbeEnv;
using platformtest::ProbeResult;
using platformtest::runProbe;
using platformtest::scratchDir;
using platformtest::writeFile;
using zutest::makeDirs;

namespace {

// The root is put in front of each default, so /usr/bin becomes ROOT/usr/bin. The library has to
// be switched on as well, since nothing else reads ZURELOC_ROOT.
ProbeEnv rootedAt(const std::string& root)
{
    ProbeEnv env;
    env.relocationLibrary = true;
    env.vars["ZURELOC_ROOT"] = root;
    return env;
}

// Fields that expected does not name are not compared, which lets a test check only what its
// set-up decides.
void expectFields(const ProbeResult& result, const std::map<std::string, std::string>& expected)
{
    for (const auto& [field, value] : expected) {
        auto found = result.values.find(field);
        // Without this stop the next line would use the end iterator; it returns from the helper,
        // not from the test.
        ASSERT_NE(found, result.values.end()) << field << " missing:\n" << result.out;
        EXPECT_EQ(found->second, value) << field;
    }
}

// The library folder and the daemon are both in place under the root, so neither the choice of
// layout nor the daemon path has to turn to the shared directory. The command-line program is left
// out on purpose: its path does not depend on it.
TEST(ProductPathsRelocated, CurrentLayoutWhenInstalled)
{
    std::string r = scratchDir() + "/root";
    makeDirs(r + "/usr/lib/x86_64-linux-gnu/zu-tempora");
    makeDirs(r + "/usr/bin");
    writeFile(r + "/usr/bin/zukrond", "");

    ProbeResult result = runProbe({"paths"}, rootedAt(r));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string lib = r + "/usr/lib/x86_64-linux-gnu/zu-tempora";
    expectFields(result, {
                             {"newLayout", "true"},
                             {"libDir", lib},
                             {"libParentDir", r + "/usr/lib/x86_64-linux-gnu"},
                             {"planForgePath", lib + "/planforge"},
                             {"cliPath", r + "/usr/bin/zutemporacli"}, // not installed: kept in this layout
                             {"timeReferencesDir", lib + "/timereferences"},
                             {"timeKeepersDir", lib + "/timekeepers"},
                             {"servosDir", lib + "/servos"},
                             {"runStateDir", r + "/var/run/zu-tempora"},
                             {"runtimeSettingsPath", r + "/var/run/zu-tempora/runtime_kron.json"},
                             {"sysconfDir", r + "/etc"},
                             {"sharedStateDir", r + "/var/lib/zu-tempora"},
                             {"persistentSettingsPath", r + "/var/lib/zu-tempora/kron.json"},
                             {"syncConfigPath", r + "/var/lib/zu-pulse/syncConfig.txt"},
                             {"pidPath", r + "/var/run/zukrond.pid"},
                             {"daemonPath", r + "/usr/bin/zukrond"},
                             {"logPath", r + "/var/log/zukrond.log"},
                             {"positionPath", r + "/var/lib/zu-tempora/position.json"},
                         });
}

TEST(ProductPathsRelocated, AnythingAtTheLibraryPathCountsAsInstalled)
{
    // A symbolic link to a directory, and even a plain file, are "present".
    std::string r = scratchDir() + "/root";
    makeDirs(r + "/usr/lib/x86_64-linux-gnu");
    // A plain file stands where the library folder would be. Existence alone decides the layout,
    // so newLayout is still true.
    writeFile(r + "/usr/lib/x86_64-linux-gnu/zu-tempora", "");
    makeDirs(r + "/usr/bin");
    // With the daemon present its path needs no fallback, which keeps the maker's shared directory
    // on the real system out of this test.
    writeFile(r + "/usr/bin/zukrond", "");
    ProbeResult result = runProbe({"paths"}, rootedAt(r));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {{"newLayout", "true"}});
}

// "new" makes the probe build ProductPaths(true). The daemon path then stays ROOT/usr/bin/zukrond
// although no such file exists, whereas with detection a daemon that is not there sends the path
// to the shared directory.
TEST(ProductPathsRelocated, AssumedNewLayoutChecksNothing)
{
    std::string r = scratchDir() + "/root"; // nothing installed at all
    ProbeResult result = runProbe({"paths", "new"}, rootedAt(r));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"newLayout", "true"},
                             {"libDir", r + "/usr/lib/x86_64-linux-gnu/zu-tempora"},
                             {"cliPath", r + "/usr/bin/zutemporacli"},
                             {"daemonPath", r + "/usr/bin/zukrond"},
                         });
}

TEST(ProductPathsRelocated, TrailingSlashOfARelocatedDirectoryIsNotDoubled)
{
    std::string dir = scratchDir();
    std::string r = dir + "/root";
    makeDirs(r + "/multiarch/zu-tempora");
    makeDirs(r + "/usr/bin");
    writeFile(r + "/usr/bin/zukrond", "");
    ProbeEnv env = rootedAt(r);
    // The script answers for this one name and the root still moves the others, so bindir remains
    // ROOT/usr/bin. The answer ends in a slash: joined as it stands it would give
    // ROOT/multiarch//zu-tempora, and libParentDir must lose the slash as well.
    writeFile(dir + "/script", "multiarchlibdir " + r + "/multiarch/\n");
    env.vars["ZURELOC_SCRIPT"] = dir + "/script";
    ProbeResult result = runProbe({"paths"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"libDir", r + "/multiarch/zu-tempora"},
                             {"libParentDir", r + "/multiarch"},
                         });
}

} // namespace

namespace {

TEST(ProductPathsRelocated, EmptyDirectoryStillGivesAbsolutePaths)
{
    // A relocation that answers the empty text must not turn the product's
    // paths into paths relative to the working directory.
    std::string dir = scratchDir();
    std::string r = dir + "/root";
    ProbeEnv env = rootedAt(r);
    // Nothing follows the space after each name, so both answers are the empty text. An empty
    // directory plus "/zu-tempora" gives "/zu-tempora", and the parent on its own becomes "/"
    // instead of "". sysconfdir is not in the script and still gets the root, which shows that
    // only the two scripted names are affected.
    writeFile(dir + "/script", "multiarchlibdir \nrunstatedir \n");
    env.vars["ZURELOC_SCRIPT"] = dir + "/script";
    // With "new" the layout is not looked up. Otherwise it would depend on whether the real
    // machine has a /zu-tempora.
    ProbeResult result = runProbe({"paths", "new"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectFields(result, {
                             {"libDir", "/zu-tempora"},
                             {"libParentDir", "/"},
                             {"planForgePath", "/zu-tempora/planforge"},
                             {"runStateDir", "/zu-tempora"},
                             {"runtimeSettingsPath", "/zu-tempora/runtime_kron.json"},
                             {"pidPath", "/zukrond.pid"},
                             {"sysconfDir", r + "/etc"},
                         });
}

} // namespace
