// Fixtures of the engine tests: handles on the test plug-ins, a status that
// frees itself, sessions built from the plug-ins, and answer helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zukron/zukron_engine.h"

namespace etest {

// A handle of the test's own on a plug-in library: its control exports, and
// its state kept alive while the engine opens and closes it.
class Plugin {
public:
    explicit Plugin(const char* path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    std::vector<std::string> log() const; // every call, one line each
    int64_t count(const char* call) const;
    void script(const char* key, int64_t value) const;
    void reset() const;
    std::string lastText() const; // last applyMetaData text
    const char* path() const { return path_; }

private:
    void* symbol(const char* name) const;
    const char* path_;
    void* handle_;
};

// A fresh status record whose details are freed at the end of its scope.
class Status {
public:
    Status();
    ~Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    operator zuerr_Status*() { return &status_; }
    zuerr_Status* get() { return &status_; }
    int32_t code() const { return status_.code; }
    std::string details() const { return status_.json != nullptr ? status_.json : ""; }
    void reset();

private:
    zuerr_Status status_;
};

// The status file, or "<missing>".
std::string statusFile();
bool statusFileExists();

// Each answer export through a reallocator: the answer, or "" on failure.
std::string kronAttr(KRONSessionStruct* session, const char* name, zuerr_Status* status);
std::string kronMetadata(KRONSessionStruct* session, zuerr_Status* status);
std::string trAttr(KRONSessionStruct* session, const char* tr, const char* name, zuerr_Status* status);
std::string trMetadata(KRONSessionStruct* session, const char* tr, zuerr_Status* status);

// The instance identifier of a record ("%lx").
std::string idOf(const TRInstanceStruct* instance);

// Lines of the system log (through the isolation launcher's sink) that
// contain text, of all that were sent before the call (the engine logs on the
// caller's thread, so a call that returned has sent its lines). The two names
// are one reading; the second reads better where a line must be absent.
std::vector<std::string> syslogLines(const std::string& text);
std::vector<std::string> syslogLinesNow(const std::string& text);
// Forget the lines logged so far (each test counts only its own).
void markSyslog();

// A session of the test time keeper and servo with the alpha plug-in loaded.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates an instance of type (alpha by default); expects success.
    TRInstanceStruct* create(const char* name, int32_t priority = 0, bool enabled = true,
                             int64_t correction = 0, const char* config = nullptr,
                             const char* type = "alpha");
    void setQuality(TRInstanceStruct* instance, double instanceAccuracy, double sourceAccuracy,
                    double sourceStability);
    void start();
    void stop();

    Plugin tk_{ETEST_TK_PATH};
    Plugin servo_{ETEST_SERVO_PATH};
    Plugin alpha_{ETEST_TR_ALPHA_PATH};
    KRONSessionStruct* session_ = nullptr;
};

} // namespace etest
