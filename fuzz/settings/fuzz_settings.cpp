// Arbitrary text as the settings file: the whole-document check, every entry
// reader and the session builder, then the same text as the file of a re-read.
// The engine is the recording stand-in of the tests, so no plug-in is loaded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stub_engine.h"
#include "zuerr/status.h"
#include "zukron/zukron_json.h"

namespace {

// A session holding instance "a" for the re-read, built once.
KRONSessionStruct* rereadSession()
{
    static KRONSessionStruct* session = [] {
        zuerr_Status status{0, 0, defaultJsonResize, nullptr};
        char* message = nullptr;
        KRONSessionStruct* s = zukronjson_createKRONSessionFromJSON(
            R"({"timeKeeper":{"library":"tk"},"servo":{"library":"s"},"timeReferences":{"a":)"
            R"({"timeReferenceType":"t","library":"L","priority":1,"correctionNanos":"0",)"
            R"("protocolConfig":{"x":[1,{"y":null}]}}}})",
            &message, &status);
        std::free(message);
        status.resize(&status, 0);
        return s;
    }();
    return session;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size); // NUL-terminated copy
    stubengine::calls().clear();

    zuerr_Status status{0, 0, defaultJsonResize, nullptr};
    char* message = nullptr;
    KRONSessionStruct* session = zukronjson_createKRONSessionFromJSON(text.c_str(), &message, &status);
    zukron_deleteSession(session);
    std::free(message);
    status.resize(&status, 0);

    static int fd = memfd_create("fuzz_settings", 0);
    if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == ssize_t(size)) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        zuerr_Status reread{0, 0, defaultJsonResize, nullptr};
        zukronjson_updateTrFromConfig(path.c_str(), rereadSession(), "a", &reread);
        reread.resize(&reread, 0);
    }
    return 0;
}
