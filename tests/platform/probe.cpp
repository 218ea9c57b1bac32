// A process of its own for every scenario that builds the standard-directory
// table, which happens once per process. The tests start it with the
// environment the scenario needs (relocation stand-in on the linker's path or
// not, its script) and read what it prints, one "key=value" line per result.
//
//   platform_probe [--unshare] [--overlay DIR=UPPER]... SCENARIO
//
// --unshare gives the probe a private mount namespace; --overlay then lays
// UPPER over DIR (a scratch upper layer adds or hides names under a real
// directory without changing it). Only the launcher's isolated tests use them.
//
// Scenarios:
//   getters        the six getters ("name=value", or "name!code what")
//   table          every entry of the table ("name=value")
//   lookup NAME    StdPaths::lookup ("code=...", "value=...", "json=...")
//   paths [new]    every field of ProductPaths(false), or (true) with "new"
//   preload        the deliverables' load-time initialiser, then the getters
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "product_paths/ProductPaths.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zusysq/zusysq.h"

namespace {

void print(const std::string& key, const std::string& value)
{
    std::printf("%s=%s\n", key.c_str(), value.c_str());
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "platform_probe: %s: %s\n", what.c_str(), std::strerror(errno));
    return 2;
}

void getter(const char* name, void (*get)(std::string*))
{
    std::string out;
    try {
        get(&out);
        print(name, out);
    } catch (const zuerr::Exception& e) {
        std::printf("%s!%d %s\n", name, e.status.code, e.what());
    }
}

int runGetters()
{
    getter("runstatedir", zusysq::get_runstatedir);
    getter("sysconfdir", zusysq::get_sysconfdir);
    getter("sharedstatedir", zusysq::get_sharedstatedir);
    getter("localstatedir", zusysq::get_localstatedir);
    getter("multiarchlibdir", zusysq::get_multiarchlibdir);
    getter("bindir", zusysq::get_bindir);
    return 0;
}

int runTable()
{
    zuerr::ScopedStatus status;
    const zusysq::StdPaths* paths = zusysq::StdPaths::instance(status);
    print("code", std::to_string((*status).code));
    for (const zusysq::StdPathEntry& entry : paths->table())
        print(entry.name.c_str(), entry.value.c_str());
    return 0;
}

int runLookup(const char* name)
{
    zuerr::ScopedStatus status;
    const zusysq::StdPaths* paths = zusysq::StdPaths::instance(status);
    zuhtl::String key(name, status);
    zuhtl::String value;
    paths->lookup(key, &value, status);
    print("code", std::to_string((*status).code));
    print("value", value.c_str());
    print("json", (*status).json ? (*status).json : "null");
    return 0;
}

int runPaths(bool assumeNewLayout)
{
    ProductPaths paths(assumeNewLayout);
    print("newLayout", paths.newLayout() ? "true" : "false");
    print("libDir", paths.libDir());
    print("libParentDir", paths.libParentDir());
    print("planForgePath", paths.planForgePath());
    print("cliPath", paths.cliPath());
    print("timeReferencesDir", paths.timeReferencesDir());
    print("timeKeepersDir", paths.timeKeepersDir());
    print("servosDir", paths.servosDir());
    print("runStateDir", paths.runStateDir());
    print("runtimeSettingsPath", paths.runtimeSettingsPath());
    print("sysconfDir", paths.sysconfDir());
    print("sharedStateDir", paths.sharedStateDir());
    print("persistentSettingsPath", paths.persistentSettingsPath());
    print("syncConfigPath", paths.syncConfigPath());
    print("pidPath", paths.pidPath());
    print("daemonPath", paths.daemonPath());
    print("logPath", paths.logPath());
    print("positionPath", paths.positionPath());
    return 0;
}

int overlay(const std::string& spec)
{
    size_t eq = spec.find('=');
    if (eq == std::string::npos)
        return fail("bad --overlay " + spec);
    std::string dir = spec.substr(0, eq);
    std::string upper = spec.substr(eq + 1);
    std::string work = upper + ".work";
    if (mkdir(work.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("mkdir " + work);
    std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        return fail("overlay on " + dir);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string option = argv[i];
        if (option == "--unshare") {
            if (unshare(CLONE_NEWNS) != 0)
                return fail("unshare");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return fail("make / private");
        } else if (option == "--overlay" && i + 1 < argc) {
            if (int rc = overlay(argv[++i]))
                return rc;
        } else {
            std::fprintf(stderr, "platform_probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc)
        return 2;
    std::string scenario = argv[i];
    if (scenario == "getters")
        return runGetters();
    if (scenario == "table")
        return runTable();
    if (scenario == "lookup" && i + 1 < argc)
        return runLookup(argv[i + 1]);
    if (scenario == "preload") {
        stdPathsStaticInit();
        std::printf("preloaded\n");
        std::fflush(stdout);
        return runGetters();
    }
    if (scenario == "paths")
        return runPaths(i + 1 < argc && std::string(argv[i + 1]) == "new");
    std::fprintf(stderr, "platform_probe: unknown scenario %s\n", scenario.c_str());
    return 2;
}
