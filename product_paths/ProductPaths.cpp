#include "product_paths/ProductPaths.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include "zusysq/zusysq.h"

namespace {

using Getter = void (*)(std::string*);

// A standard directory, or its fixed default after a warning when it cannot be
// obtained (a failed relocation makes every getter throw; whatever a getter
// throws, construction goes on).
std::string standardDir(Getter getter, const char* fallback, const char* warning)
{
    std::string dir;
    try {
        getter(&dir);
        return dir;
    } catch (...) {
        syslog(LOG_WARNING, "%s", warning);
        return fallback;
    }
}

std::string stdMultiarchLibDir()
{
    return standardDir(zusysq::get_multiarchlibdir, "/usr/lib/x86_64-linux-gnu",
                       "zusysq::get_multiarchlibdir() failed");
}
std::string stdBinDir() { return standardDir(zusysq::get_bindir, "/usr/bin", "zusysq::get_bindir() failed"); }
std::string stdRunStateDir()
{
    return standardDir(zusysq::get_runstatedir, "/var/run", "zusysq::get_runstatedir() failed");
}
std::string stdSysconfDir()
{
    return standardDir(zusysq::get_sysconfdir, "/etc", "zusysq::get_sysconfdir() failed");
}
std::string stdSharedStateDir()
{
    return standardDir(zusysq::get_sharedstatedir, "/var/lib", "zusysq::get_sharedstatedir() failed");
}
std::string stdLocalStateDir()
{
    return standardDir(zusysq::get_localstatedir, "/var", "zusysq::get_localstatedir() failed");
}
std::string stdSharedDir()
{
    return standardDir(zusysq::getZUSharedDir, "/usr/local/zuware/shared", "zusysq::getZUSharedDir() failed");
}

// Joins with one '/', as path composition does: none when either side already has it.
// An empty left part (a directory relocated to the empty text, a shared-directory
// file of only white space) still yields an absolute path: a relative one would
// make plug-ins and settings depend on the working directory of whoever runs us.
std::string join(const std::string& left, const std::string& right)
{
    if (left.empty())
        return !right.empty() && right.front() == '/' ? right : "/" + right;
    if (right.empty())
        return left;
    if (left.back() == '/' || right.front() == '/')
        return left + right;
    return left + "/" + right;
}

// The parent directory: the last name and the separators before it removed,
// keeping a lone root.
std::string parentOf(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos)
        return std::string();
    while (slash > 0 && path[slash - 1] == '/')
        --slash;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Only a status query that finds nothing there means absent; a path that
// cannot be queried for another reason (permissions) is kept, since nothing
// proves the installation is not there.
bool exists(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) == 0)
        return true;
    return errno != ENOENT && errno != ENOTDIR;
}

} // namespace

ProductPaths::ProductPaths(bool assumeNewLayout) : newLayout_(true)
{
    libDir_ = makeLibDir(assumeNewLayout);
    libParentDir_ = newLayout_ ? parentOf(libDir_) : libDir_;
    planForgePath_ = join(libDir_, newLayout_ ? "planforge" : "Config/planForge");
    cliPath_ = makeCliPath();
    timeReferencesDir_ = join(libDir_, newLayout_ ? "timereferences" : "TimeReferences");
    timeKeepersDir_ = join(libDir_, newLayout_ ? "timekeepers" : "TimeKeepers");
    servosDir_ = join(libDir_, newLayout_ ? "servos" : "Servos");
    runStateDir_ = join(stdRunStateDir(), newLayout_ ? "zu-tempora" : "zuware/Tempora");
    runtimeSettingsPath_ = join(runStateDir_, "runtime_kron.json");
    sysconfDir_ = newLayout_ ? stdSysconfDir() : join(stdSysconfDir(), "zuware/share/Tempora");
    sharedStateDir_ = newLayout_ ? join(stdSharedStateDir(), "zu-tempora") : libDir_;
    persistentSettingsPath_ = join(sharedStateDir_, "kron.json");
    syncConfigPath_ = join(stdSharedStateDir(), "zu-pulse/syncConfig.txt");
    pidPath_ = join(stdRunStateDir(), "zukrond.pid");
    daemonPath_ = makeDaemonPath(assumeNewLayout);
    logPath_ = join(stdLocalStateDir(), "log/zukrond.log");
    positionPath_ = join(stdSharedStateDir(), "zu-tempora/position.json");
}

ProductPaths::~ProductPaths() = default;

std::string ProductPaths::makeLibDir(bool assumeNewLayout)
{
    std::string current = join(stdMultiarchLibDir(), "zu-tempora");
    if (assumeNewLayout || exists(current))
        return current;
    newLayout_ = false;
    return join(stdSharedDir(), "Tempora");
}

std::string ProductPaths::makeCliPath()
{
    std::string installed = join(stdBinDir(), "zutemporacli");
    if (newLayout_ || exists(installed))
        return installed;
    return join(stdSharedDir(), "Tempora/zutemporacli");
}

std::string ProductPaths::makeDaemonPath(bool assumeNewLayout)
{
    std::string installed = join(stdBinDir(), "zukrond");
    if (assumeNewLayout || exists(installed))
        return installed;
    return join(stdSharedDir(), "Tempora/zukrond");
}
