// Arbitrary text as the settings file: the whole-document check, every entry
// reader and the session builder, then the same text as the file of a re-read
// and of the file reader, and as an entry whose protocol configuration is
// handed on and compared.
// The engine is the recording stand-in of the tests, so no plug-in is loaded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "settings_internal.h"
#include "stub_engine.h"
#include "zuerr/json_reader.h"
#include "zuerr/status.h"
#include "zukron/zukron_json.h"

namespace {

void check(bool condition, int line = __builtin_LINE())
{
    if (condition)
        return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}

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

        // The file reader hands on every byte, or refuses a text holding a NUL.
        zuerr_Status read{0, 0, defaultJsonResize, nullptr};
        char* fileText = nullptr;
        char* readMessage = nullptr;
        zukronjson_readJsonFile(path.c_str(), &fileText, &readMessage, &read);
        if (std::memchr(data, 0, size) != nullptr)
            check(read.code == -52005 && fileText == nullptr);
        else
            check(read.code == 0 && fileText != nullptr && std::memcmp(fileText, data, size) == 0);
        std::free(fileText);
        std::free(readMessage);
        read.resize(&read, 0);
    }

    // The text as an entry: the protocol configuration handed on is readable
    // JSON, equal to itself and to itself handed on once more (nothing is lost
    // on the way).
    char* config = nullptr;
    char* configMessage = nullptr;
    const char* entry = std::strchr(text.c_str(), '{');
    if (entry != nullptr && jsonCheckDocument(entry, nullptr) &&
        zukronjson::readProtocolConfig(entry, &config, "x", &configMessage) && config != nullptr) {
        check(jsonCheckDocument(config, nullptr));
        check(zukronjson::sameProtocolConfig(config, config));
        const std::string again = std::string("{\"protocolConfig\":") + config + "}";
        char* second = nullptr;
        check(zukronjson::readProtocolConfig(again.c_str(), &second, "x", &configMessage));
        check(second != nullptr && std::strcmp(second, config) == 0);
        std::free(second);
    }
    std::free(config);
    std::free(configMessage);
    return 0;
}
