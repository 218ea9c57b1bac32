// Fixtures of the engine tests: a status that frees itself, sessions built
// from the fake plug-ins (standins/plugins, reached through zukron_fakes.h),
// and answer helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zukron/zukron_engine.h"
#include "zukron_fakes.h"

namespace etest {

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
// contain text: everything logged before the call (after the sink's barrier).
std::vector<std::string> syslogLines(const std::string& text);
// Forget the lines logged so far (each test counts only its own).
void markSyslog();

// The type name of the fake time reference the sessions load first.
constexpr const char* kAlpha = "fakeAlpha";

// A session of the fake time keeper (with its optional entry points) and the
// fake servo, with the alpha time reference loaded; the three fakes' records
// start empty after the load.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates an instance of type (alpha by default); expects success.
    TRInstanceStruct* create(const char* name, int32_t priority = 0, bool enabled = true,
                             int64_t correction = 0, const char* config = nullptr, const char* type = kAlpha);
    void setQuality(TRInstanceStruct* instance, double instanceAccuracy, double sourceAccuracy,
                    double sourceStability);
    void start();
    void stop();

    zukron_fakes::FakeTimeKeeper tk_{ZUKRON_FAKE_TK_FULL};
    zukron_fakes::FakeServo servo_{ZUKRON_FAKE_SERVO};
    zukron_fakes::FakeTimeReference alpha_{ZUKRON_FAKE_TR_ALPHA};
    KRONSessionStruct* session_ = nullptr;
};

} // namespace etest
