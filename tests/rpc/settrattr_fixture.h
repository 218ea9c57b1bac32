// The fixture of the attribute-change tests: the product's folders with the
// configuration tool's stand-in in place, a runtime settings file, a session
// built from it and the server started on it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "product_paths/ProductPaths.h"
#include "rpc_test_support.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zukron/zukron_engine.h"
#include "zukron/zukron_json.h"
#include "zukron/zukron_rpc.h"
#include "zukron_fakes.h"
#include "zutest/isolation.h"

namespace settrattr {

namespace fs = std::filesystem;
using rpctest::Status;

// The temporary stream closes at the end of the statement, so the whole text is on disk before the
// caller lets the engine or the tool read it. Earlier content is dropped.
inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Instance "a" reports metadata as soon as it starts, so it is ready at once;
// "b" never reports any.
inline std::string settingsText()
{
    return std::string("{\n") + R"("timeKeeper": {"library": ")" ZUKRON_FAKE_TK_FULL R"("},
"servo": {"library": ")" ZUKRON_FAKE_SERVO R"("},
"timeReferences": {
  "a": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA R"(", "priority": 2,
        "correctionNanos": "0", "protocolConfig": {"startMetadata": {"ready": true}}},
  "b": {"timeReferenceType": "fakeAlpha", "library": ")" ZUKRON_FAKE_TR_ALPHA R"(", "priority": 3,
        "correctionNanos": "0", "protocolConfig": {"quiet": true}}
}
})";
}

class SetTrAttrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"ZUPLANFORGE_EXIT", "ZUPLANFORGE_STDOUT", "ZUPLANFORGE_LOG"}) {
            unsetenv(name);
        }
        // For the tool, the parent folder is made and not the path itself: the copy below needs an
        // existing folder and a file name in it.
        for (const std::string& dir : {fs::path(paths_.planForgePath()).parent_path().string(),
                                       paths_.runStateDir(), paths_.sharedStateDir()}) {
            fs::create_directories(dir);
        }
        fs::copy_file(ZUPLANFORGE_PATH, paths_.planForgePath(), fs::copy_options::overwrite_existing);
        writeText(paths_.runtimeSettingsPath(), settingsText());
        zuapal::HeapText message;
        // The session is built from the same text the runtime file now holds, so a later re-read
        // starts from matching values.
        session_ = zukronjson_createKRONSessionFromJSON(settingsText().c_str(), zuapal::slot(message),
                                                        status_.get());
        ASSERT_NE(nullptr, session_) << status_.json();
        zukron_start(session_, status_.get());
        zukronrpcs_start(session_, status_.get());
        ASSERT_EQ(0, status_.s.code) << status_.json();
    }
    // The server goes first because it works on the session deleted below. The null check covers a
    // SetUp that ended at its assertion, after which TearDown still runs.
    void TearDown() override
    {
        zukronrpcs_stop();
        if (session_ != nullptr) {
            Status status;
            zukron_stop(session_, status.get());
            zukron_finalizeSession(session_);
            zukron_deleteSession(session_);
        }
    }
    std::string trAttr(const char* name, Status& status)
    {
        zuapal::HeapText buffer;
        zukronrpcc_getTrAttrJson("a", name, zuapal_reallocate, zuapal::slot(buffer), status.get());
        return buffer ? buffer.get() : "<none>";
    }

    const ProductPaths paths_{false};
    Status status_;
    KRONSessionStruct* session_ = nullptr;
};

} // namespace settrattr
