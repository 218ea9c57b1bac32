// The standard-directory table as the relocation library moves it. The table
// is built once per process, so every scenario runs the probe program in a
// process of its own with the stand-in scripted through a scratch folder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_support.h"

using platformtest::ProbeEnv;
using platformtest::ProbeResult;
using platformtest::readLines;
using platformtest::runProbe;
using platformtest::scratchDir;
using platformtest::writeFile;

namespace {

// Plain literals, so a comparison has to go through std::string: comparing the pointers would say
// nothing about the text.
struct Dir {
    const char* name;
    const char* value;
};

// The order counts as much as the values: it is compared with the order in which the table is
// printed and the names are asked, and the failure test relies on lib32dir being at index 5.
const std::vector<Dir> kDefaults = {
    {"prefixdir", "/usr"},
    {"execprefixdir", "/usr"},
    {"bindir", "/usr/bin"},
    {"sbindir", "/usr/sbin"},
    {"libdir", "/usr/lib"},
    {"lib32dir", "/usr/lib"},
    {"lib64dir", "/usr/lib64"},
    {"nativelibdir", "/usr/lib64"},
    {"multiarchlibdir", "/usr/lib/x86_64-linux-gnu"},
    {"libexecdir", "/usr/libexec"},
    {"sharedstatedir", "/var/lib"},
    {"datarootdir", "/usr/share"},
    {"datadir", "/usr/share"},
    {"sysconfdir", "/etc"},
    {"localstatedir", "/var"},
    {"runstatedir", "/var/run"},
    {"includedir", "/usr/include"},
    {"docdir", "/usr/share/doc"},
    {"initddir", "/etc/init.d"},
};

// The labels the probe prints for its getters. Each is also a name in kDefaults, so defaultOf
// finds them all.
const char* const kGetterNames[] = {"runstatedir",   "sysconfdir",      "sharedstatedir",
                                    "localstatedir", "multiarchlibdir", "bindir"};

std::string defaultOf(const std::string& name)
{
    for (const Dir& dir : kDefaults)
        if (name == dir.name)
            return dir.value;
    // No directory has this value and a key the probe did not print reads as empty, so a misspelt
    // name fails its comparison instead of matching by chance.
    return "?";
}

// Taken from the printed lines because the values map does not keep their order. The leading
// "code=" line is the status and not an entry.
std::vector<std::string> tableNames(const ProbeResult& result)
{
    std::vector<std::string> names;
    for (const std::string& line : result.lines)
        if (line.rfind("code=", 0) != 0)
            names.push_back(line.substr(0, line.find('=')));
    return names;
}

std::vector<std::string> allNames()
{
    std::vector<std::string> names;
    for (const Dir& dir : kDefaults)
        names.push_back(dir.name);
    return names;
}

// The stand-in with a script and a log of the names asked, in a scratch folder.
ProbeEnv scripted(const std::string& dir, const std::string& script)
{
    // A second probe given this environment uses the same log file, so a test that checks the log
    // reads it before starting another one.
    ProbeEnv env;
    env.relocationLibrary = true;
    writeFile(dir + "/script", script);
    env.vars["ZURELOC_SCRIPT"] = dir + "/script";
    env.vars["ZURELOC_LOG"] = dir + "/asked";
    return env;
}

TEST(Relocation, WithoutTheLibraryEveryDirectoryIsItsDefault)
{
    std::string dir = scratchDir();
    ProbeEnv env;
    env.vars["ZURELOC_ROOT"] = dir + "/unused"; // nothing reads it without the library
    ProbeResult table = runProbe({"table"}, env);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.values["code"], "0");
    EXPECT_EQ(tableNames(table), allNames()) << "nineteen names in table order";
    for (const Dir& d : kDefaults)
        EXPECT_EQ(table.values[d.name], d.value) << d.name;

    // A second process, as the table is built once in each. No getter may throw here, so errors
    // has to be empty.
    ProbeResult getters = runProbe({"getters"}, env);
    ASSERT_EQ(getters.exitCode, 0) << getters.err;
    EXPECT_TRUE(getters.errors.empty()) << getters.out;
    for (const char* name : kGetterNames)
        EXPECT_EQ(getters.values[name], defaultOf(name)) << name;
}

// The loader finds a library in this folder, but the relocation function is not in it. That must
// count as no relocation, not as an error.
TEST(Relocation, LibraryWithoutTheFunctionKeepsTheDefaults)
{
    ProbeEnv env;
    env.libraryDir = PLATFORM_NOSYMBOL_DIR;
    ProbeResult getters = runProbe({"getters"}, env);
    ASSERT_EQ(getters.exitCode, 0) << getters.err;
    EXPECT_TRUE(getters.errors.empty()) << getters.out;
    for (const char* name : kGetterNames)
        EXPECT_EQ(getters.values[name], defaultOf(name)) << name;
}

TEST(Relocation, BindirMovedOthersUnchanged)
{
    std::string dir = scratchDir();
    // bindir is answered with a path and "*" covers all other names. The answer 0 leaves a name at
    // its default.
    ProbeEnv env = scripted(dir, "bindir /opt/x/bin\n* 0\n");
    ProbeResult getters = runProbe({"getters"}, env);
    ASSERT_EQ(getters.exitCode, 0) << getters.err;
    EXPECT_TRUE(getters.errors.empty()) << getters.out;
    for (const char* name : kGetterNames)
        EXPECT_EQ(getters.values[name], std::string(name) == "bindir" ? "/opt/x/bin" : defaultOf(name))
            << name;
    EXPECT_EQ(readLines(dir + "/asked"), allNames()) << "every name asked once, in table order";
}

// The probe runs the initialiser and then the six getters in one process. The log must hold the
// nineteen names once; a table built again by the getters would list them a second time.
TEST(Relocation, LoadTimeInitialiserBuildsTheTableOnce)
{
    std::string dir = scratchDir();
    ProbeEnv env = scripted(dir, "bindir /opt/x/bin\n* 0\n");
    ProbeResult result = runProbe({"preload"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.values["bindir"], "/opt/x/bin");
    // The getters after it use the table as built: no name is asked again.
    EXPECT_EQ(readLines(dir + "/asked"), allNames());
}

TEST(Relocation, RootMovesEveryName)
{
    std::string dir = scratchDir();
    ProbeEnv env;
    env.relocationLibrary = true;
    // The folder is never created: moving a directory only changes text, so bindir becomes
    // DIR/root/usr/bin whether or not that exists.
    env.vars["ZURELOC_ROOT"] = dir + "/root";
    ProbeResult table = runProbe({"table"}, env);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.values["code"], "0");
    EXPECT_EQ(tableNames(table), allNames());
    for (const Dir& d : kDefaults)
        EXPECT_EQ(table.values[d.name], dir + "/root" + d.value) << d.name;
}

TEST(Relocation, FailureAtTheSixthNameStopsAndEveryGetterThrows)
{
    std::string dir = scratchDir();
    // lib32dir is the sixth name. The five before it are already moved by the root when the
    // failure ends the building of the table.
    ProbeEnv env = scripted(dir, "lib32dir -1\n");
    env.vars["ZURELOC_ROOT"] = dir + "/root";

    ProbeResult getters = runProbe({"getters"}, env);
    ASSERT_EQ(getters.exitCode, 0) << getters.err;
    // The error belongs to the whole table, so even bindir throws, although its own entry was
    // moved before the failure.
    for (const char* name : kGetterNames) {
        ASSERT_EQ(getters.errors.count(name), 1u) << name << " must throw:\n" << getters.out;
        // The text starts with the code and a space; comparing the space too keeps a longer number
        // such as -520061 from passing.
        EXPECT_EQ(getters.errors[name].substr(0, 7), "-52006 ") << name;
    }
    std::vector<std::string> names = allNames();
    std::vector<std::string> firstSix(names.begin(), names.begin() + 6);
    EXPECT_EQ(readLines(dir + "/asked"), firstSix) << "no name after lib32dir is asked";

    ProbeResult table = runProbe({"table"}, env);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.values["code"], "-52006");
    // The table is still readable after the failure. Entries 0 to 4 carry the root, as in
    // DIR/root/usr/sbin for index 3; from index 5 on they hold their defaults, so lib32dir is
    // /usr/lib.
    for (size_t i = 0; i < kDefaults.size(); ++i) {
        std::string expected = std::string(i < 5 ? dir + "/root" : "") + kDefaults[i].value;
        EXPECT_EQ(table.values[kDefaults[i].name], expected) << kDefaults[i].name;
    }
}

TEST(Relocation, AnswerWithoutTerminatorIsCutAtTheBufferEnd)
{
    std::string dir = scratchDir();
    ProbeEnv env = scripted(dir, "bindir !unterminated\n* 0\n");
    ProbeResult getters = runProbe({"getters"}, env);
    ASSERT_EQ(getters.exitCode, 0) << getters.err;
    // The kept text ends after 254 characters. runstatedir is asked later than bindir and keeps
    // its default, so the overlong answer does not reach a later entry.
    EXPECT_EQ(getters.values["bindir"], std::string(254, 'u'));
    EXPECT_EQ(getters.values["runstatedir"], "/var/run");
}

TEST(Relocation, LookupOfAnUnknownNameIsOsFaultWithoutDetails)
{
    ProbeResult unknown = runProbe({"lookup", "nosuchdir"}, ProbeEnv{});
    ASSERT_EQ(unknown.exitCode, 0) << unknown.err;
    EXPECT_EQ(unknown.values["code"], "-52008");
    EXPECT_EQ(unknown.values["value"], "");
    // The probe prints "null" when there is no details pointer; an empty object says as little, so
    // both are accepted.
    EXPECT_TRUE(unknown.values["json"] == "null" || unknown.values["json"] == "{}") << unknown.values["json"];

    // datadir has no getter in the probe, so this value can only come from the table by its name.
    // The code 0 shows that the failure above was due to the name.
    ProbeResult known = runProbe({"lookup", "datadir"}, ProbeEnv{});
    EXPECT_EQ(known.values["code"], "0");
    EXPECT_EQ(known.values["value"], "/usr/share");
}

} // namespace
