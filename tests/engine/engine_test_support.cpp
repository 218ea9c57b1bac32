/*
 * Drives the engine's exports on behalf of the tests and turns their results into values a test
 * can compare. The JSON queries share one path: a small lambda calls the export, the export fills
 * a buffer through a common reallocator, and the text is copied out before the buffer is freed.
 * System log queries rest on a mark shared by the whole program, which SetUp moves forward before
 * a session exists. The session fixture then creates a session, loads one time reference and
 * empties the fakes' records, and TearDown stops, finalises and deletes it in that order.
 */
#include "engine_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zuerr/status.h"
#include "zutest/isolation.h"

namespace etest {

Status::Status() : status_{0, 0, defaultJsonResize, nullptr} {}

Status::~Status() { reset(); }

// The details go back through the resize function held in the record itself, so they are released
// by the same means that allocated them. Clearing the code matters as much, because exports given
// a negative code return without doing their work.
void Status::reset()
{
    if (status_.json != nullptr) {
        status_.resize(&status_, 0);
    }
    status_.code = 0;
}

std::string statusFile()
{
    std::ifstream in("/tmp/zukron.status", std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream text;
    // An empty file inserts no characters and gives "", which stays distinct from "<missing>".
    text << in.rdbuf();
    return text.str();
}

bool statusFileExists() { return access("/tmp/zukron.status", F_OK) == 0; }

namespace {

void* reallocator(void* block, size_t size)
{
    // Size 0 is handled apart because the result of realloc(block, 0) depends on the C library.
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}

template <class Call>
std::string answer(zuerr_Status* status, Call call)
{
    // Starting from null makes the reallocator allocate a new block. The text must be copied
    // before the free below, and codes of 0 and above count as success.
    char* buffer = nullptr;
    call(&buffer);
    std::string text = buffer != nullptr && status->code >= 0 ? buffer : "";
    free(buffer);
    return text;
}

} // namespace

std::string kronAttr(KRONSessionStruct* session, const char* name, zuerr_Status* status)
{
    return answer(status, [&](char** b) { zukron_getKronAttrJson(session, name, reallocator, b, status); });
}

std::string kronMetadata(KRONSessionStruct* session, zuerr_Status* status)
{
    return answer(status, [&](char** b) { zukron_getKronMetadataJson(session, reallocator, b, status); });
}

std::string trAttr(KRONSessionStruct* session, const char* tr, const char* name, zuerr_Status* status)
{
    return answer(status, [&](char** b) { zukron_getTrAttrJson(session, tr, name, reallocator, b, status); });
}

std::string trMetadata(KRONSessionStruct* session, const char* tr, zuerr_Status* status)
{
    return answer(status, [&](char** b) { zukron_getTrMetadataJson(session, tr, reallocator, b, status); });
}

std::string idOf(const TRInstanceStruct* instance)
{
    // A 64-bit address needs at most 16 hex digits and a terminator. There is no prefix or
    // padding, so address 0x7f10 gives "7f10".
    char text[24];
    snprintf(text, sizeof(text), "%lx", reinterpret_cast<unsigned long>(instance));
    return text;
}

namespace {

// Lines before the mark belong to earlier tests of the same program.
size_t g_syslogMark = 0;

std::vector<std::string> linesContaining(const std::string& text)
{
    std::vector<std::string> found;
    const std::vector<std::string> lines = zutest::SyslogSink().lines();
    for (size_t i = g_syslogMark; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace

void markSyslog()
{
    if (!zutest::isolated()) {
        g_syslogMark = 0;
        return;
    }
    const zutest::SyslogSink sink;
    // Datagrams still on their way must arrive before the lines are counted, or they would land
    // after the mark and be taken for lines of the new test.
    sink.sync();
    g_syslogMark = sink.lines().size();
}

std::vector<std::string> syslogLines(const std::string& text)
{
    // The sink receives the datagrams a moment after they were sent: its
    // barrier makes everything logged before this call arrive first.
    EXPECT_TRUE(zutest::SyslogSink().sync()) << "the system log sink does not answer";
    return linesContaining(text);
}

void SessionTest::SetUp()
{
    markSyslog();
    tk_.reset();
    servo_.reset();
    alpha_.reset();
    Status status;
    session_ = zukron_createSession(ZUKRON_FAKE_SERVO, ZUKRON_FAKE_TK_FULL, nullptr, status);
    ASSERT_NE(session_, nullptr) << status.code() << status.details();
    zukron_loadTRPlugin(session_, ZUKRON_FAKE_TR_ALPHA, nullptr, status);
    ASSERT_EQ(status.code(), 0) << status.details();
    // Creating the session and loading the plug-in leave calls in the records. Dropping them lets
    // a test compare a whole call list exactly.
    servo_.reset();
    tk_.reset();
    alpha_.reset();
}

void SessionTest::TearDown()
{
    // GoogleTest runs TearDown even when an assertion ended SetUp early, so there may be no
    // session to take down.
    if (session_ == nullptr) {
        return;
    }
    Status status;
    // The result is not checked, since a test may have stopped the session already.
    zukron_stop(session_, status);
    zukron_finalizeSession(session_);
    zukron_deleteSession(session_);
}

TRInstanceStruct* SessionTest::create(const char* name, int32_t priority, bool enabled, int64_t correction,
                                      const char* config, const char* type)
{
    Status status;
    zukron_createTR(session_, type, name, priority, enabled, correction, config, status);
    EXPECT_EQ(status.code(), 0) << name << " " << status.details();
    return zukron_getTR(session_, name, status);
}

void SessionTest::setQuality(TRInstanceStruct* instance, double instanceAccuracy, double sourceAccuracy,
                             double sourceStability)
{
    Status status;
    TRQuality quality{instanceAccuracy, sourceAccuracy, sourceStability};
    zukron_setTRQuality(instance, &quality, "test", status);
    EXPECT_EQ(status.code(), 0) << status.details();
}

void SessionTest::start()
{
    Status status;
    zukron_start(session_, status);
    EXPECT_EQ(status.code(), 0) << status.details();
}

void SessionTest::stop()
{
    Status status;
    zukron_stop(session_, status);
    EXPECT_EQ(status.code(), 0) << status.details();
}

} // namespace etest
