// How the server's waits end, seen through the engine calls they make (this
// program puts its own definitions in front of the engine's and the C
// library's, counting the calls and passing them on):
// - after a change, the readiness wait stops asking at the first question
//   that fails, instead of asking 1001 times over five seconds;
// - the offset query's wait for a first measurement runs on the monotonic
//   clock, so a step of the realtime clock (which this service steers) can
//   neither cut it short nor stretch it. A private namespace cannot step the
//   realtime clock (time namespaces offset only the monotonic and boot
//   clocks), so the wait itself is looked at: which clock it asks for.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settrattr_fixture.h"

using settrattr::SetTrAttrTest;
using settrattr::Status;

namespace {

std::atomic<int> g_readinessQuestions{0};

// Waits whose deadline lies about five seconds ahead (the offset query's)
// are recorded with their clock and end at once, as if their time were up.
std::atomic<bool> g_captureWaits{false};
std::mutex g_capturedMutex;
std::vector<clockid_t> g_capturedClocks;

bool capturedWait(clockid_t clock, const timespec* deadline) {
    if (!g_captureWaits || deadline == nullptr) {
        return false;
    }
    timespec now{};
    clock_gettime(clock, &now);
    const double ahead = double(deadline->tv_sec - now.tv_sec) + 1e-9 * double(deadline->tv_nsec - now.tv_nsec);
    if (ahead < 4.0 || ahead > 6.0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_capturedMutex);
    g_capturedClocks.push_back(clock);
    return true;
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool zukron_isTrReady(KRONSessionStruct* session,
                                                                        const char* trId,
                                                                        zuerr_Status* status) {
    using Fn = bool (*)(KRONSessionStruct*, const char*, zuerr_Status*);
    static const Fn engine = next<Fn>("zukron_isTrReady");
    ++g_readinessQuestions;
    return engine(session, trId, status);
}

extern "C" __attribute__((visibility("default"))) int
pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) {
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
    static const Fn libc = next<Fn>("pthread_cond_clockwait");
    if (capturedWait(clock, deadline)) {
        return ETIMEDOUT;
    }
    return libc(cond, mutex, clock, deadline);
}

extern "C" __attribute__((visibility("default"))) int
pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
    static const Fn libc = next<Fn>("pthread_cond_timedwait");
    if (capturedWait(CLOCK_REALTIME, deadline)) {
        return ETIMEDOUT;
    }
    return libc(cond, mutex, deadline);
}

namespace {

TEST_F(SetTrAttrTest, AChangeOfAnEntryWithoutAnInstanceAsksForReadinessOnce) {
    // An entry "c" in the runtime settings that the running session has no
    // instance for: the re-read leaves it (it cannot add instances) and the
    // readiness question about it fails.
    std::string settings = settrattr::settingsText();
    const std::string last = R"("quiet": true}})";
    settings.insert(settings.find(last) + last.size(),
                    ",\n  \"c\": {\"timeReferenceType\": \"fakeAlpha\", \"library\": \"" ZUKRON_FAKE_TR_ALPHA
                    "\", \"priority\": 4, \"correctionNanos\": \"0\"}");
    settrattr::writeText(paths_.runtimeSettingsPath(), settings);
    g_readinessQuestions = 0;
    Status status;
    zukronrpcc_setTrAttr("c", "priority", "1", status.get());
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(1, g_readinessQuestions.load());
}

TEST_F(SetTrAttrTest, TheOffsetQueryWaitsOnTheMonotonicClock) {
    // The selected instance "a" has never reported a measurement.
    g_captureWaits = true;
    Status status;
    char* buffer = nullptr;
    zukronrpcc_getKronAttrJson("selectedTrOffsetNanos", settrattr::plainRealloc, &buffer, status.get());
    g_captureWaits = false;
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_STREQ(R"({"selectedTrOffsetNanos":null})", buffer);
    std::free(buffer);
    std::lock_guard<std::mutex> lock(g_capturedMutex);
    EXPECT_EQ(std::vector<clockid_t>{CLOCK_MONOTONIC}, g_capturedClocks);
}

} // namespace
