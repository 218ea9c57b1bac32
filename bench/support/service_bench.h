// For benchmarks that run zukrond as a process under the isolation launcher:
// settings of fake references installed where the service looks for them,
// and the memory figures of a process. The including program's build
// provides the fake plug-ins' paths (zukron_use_fake_plugins), the product
// paths (the foundation) and the tests' header-only helpers
// (tests/support/include).
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "product_paths/ProductPaths.h"
#include "zutest/files.h"

namespace zubench {

// A time keeper, a servo and `references` references "r0", "r1", ... (priority
// 0, 1, ...) of the fake plug-in without a reporting thread: they never
// report, so a read that waits for one waits as long as the service lets it.
inline std::string fakeSettings(int references)
{
    std::string text = "{\"timeKeeper\":{\"library\":\"" ZUKRON_FAKE_TK_FULL "\"},"
                       "\"servo\":{\"library\":\"" ZUKRON_FAKE_SERVO "\"},\"timeReferences\":{";
    for (int i = 0; i < references; ++i) {
        text += (i ? "," : "");
        text += "\"r" + std::to_string(i) +
                "\":{\"library\":\"" ZUKRON_FAKE_TR_ALPHA
                "\",\"timeReferenceType\":\"fakeAlpha\",\"priority\":" +
                std::to_string(i) + ",\"correctionNanos\":\"0\"}";
    }
    return text + "}}";
}

// The text as both the runtime and the persistent settings (current layout).
inline void installSettings(const std::string& text)
{
    const char* root = std::getenv("ZUISOLATE_ROOT");
    zutest::makeDirs(std::string(root ? root : "/tmp/zuroot") + "/usr/lib/x86_64-linux-gnu/zu-tempora");
    const ProductPaths paths(false);
    for (const std::string& file : {paths.runtimeSettingsPath(), paths.persistentSettingsPath()}) {
        zutest::makeDirs(file.substr(0, file.rfind('/')));
        std::ofstream(file, std::ios::trunc) << text;
    }
}

// A figure of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:"); -1 when the
// process is gone.
inline long processStatusKb(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string name = field;
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return std::atol(line.c_str() + name.size());
    return -1;
}

} // namespace zubench
