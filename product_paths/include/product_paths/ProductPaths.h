// Every directory and file of the product, computed once.
//
// Two layouts exist: the current one under the multiarch library directory
// (chosen when <multiarchlibdir>/zu-tempora exists) and the legacy one under
// the maker's shared directory. A standard directory that cannot be obtained
// is replaced by a fixed default after a LOG_WARNING line, so construction
// always completes.
//
// Load-time use: a long-lived deliverable keeps a namespace-scope object,
//     namespace { const ProductPaths productPaths(false); }
// after stdPathsStaticInit() in the same source file (initialisation runs in
// order of definition there); the client library builds one per lookup.
#pragma once

#include <string>

class ProductPaths {
public:
    // assumeNewLayout skips the existence checks of libDir, cliPath and
    // daemonPath, taking the current layout whatever is installed.
    explicit ProductPaths(bool assumeNewLayout);
    ~ProductPaths();
    ProductPaths(const ProductPaths&) = default;
    ProductPaths& operator=(const ProductPaths&) = default;

    bool newLayout() const { return newLayout_; }
    const std::string& libDir() const { return libDir_; }
    const std::string& libParentDir() const { return libParentDir_; }
    const std::string& planForgePath() const { return planForgePath_; }
    const std::string& cliPath() const { return cliPath_; }
    const std::string& timeReferencesDir() const { return timeReferencesDir_; }
    const std::string& timeKeepersDir() const { return timeKeepersDir_; }
    const std::string& servosDir() const { return servosDir_; }
    const std::string& runStateDir() const { return runStateDir_; }
    const std::string& runtimeSettingsPath() const { return runtimeSettingsPath_; }
    const std::string& sysconfDir() const { return sysconfDir_; }
    const std::string& sharedStateDir() const { return sharedStateDir_; }
    const std::string& persistentSettingsPath() const { return persistentSettingsPath_; }
    const std::string& syncConfigPath() const { return syncConfigPath_; }
    const std::string& pidPath() const { return pidPath_; }
    const std::string& daemonPath() const { return daemonPath_; }
    const std::string& logPath() const { return logPath_; }
    const std::string& positionPath() const { return positionPath_; }

private:
    std::string makeLibDir(bool assumeNewLayout);
    std::string makeCliPath();
    std::string makeDaemonPath(bool assumeNewLayout);

    bool newLayout_;
    std::string libDir_;
    std::string libParentDir_;
    std::string planForgePath_;
    std::string cliPath_;
    std::string timeReferencesDir_;
    std::string timeKeepersDir_;
    std::string servosDir_;
    std::string runStateDir_;
    std::string runtimeSettingsPath_;
    std::string sysconfDir_;
    std::string sharedStateDir_;
    std::string persistentSettingsPath_;
    std::string syncConfigPath_;
    std::string pidPath_;
    std::string daemonPath_;
    std::string logPath_;
    std::string positionPath_;
};
