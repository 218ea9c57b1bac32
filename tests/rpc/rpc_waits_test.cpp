// How the server's waits go, seen through the calls they make (this program
// puts its own zukron_isTrReady and nanosleep in front of the engine's and the
// C library's, and looks at its condition waits through zutest/condition_waits.h):
// - after a change, the readiness wait asks once and after each of its 1000
//   sleeps of 5 ms, with the handler lock held all along, and stops asking at
//   the first question that fails;
// - the offset query's wait for a first measurement runs on the monotonic
//   clock, so a step of the realtime clock (which this service steers) can
//   neither cut it short nor stretch it. A private namespace cannot step the
//   realtime clock (time namespaces offset only the monotonic and boot
//   clocks), so the wait itself is looked at: which clock it asks for.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KronRpcThriftClient.h"
#include "rpcsocket.h"
#include "settrattr_fixture.h"
#include "zuapal/HeapText.h"
#include "zuapal/zuapal.h"
#include "zutest/condition_waits.h"
#include "zutest/wait.h"

using rpctest::Bytes;
using rpctest::RawConnection;
using settrattr::SetTrAttrTest;
using settrattr::Status;

namespace {

// The server's readiness questions while one lives: counted, one of them
// held until the test releases it, and the sleeps of the asking thread
// between them recorded and passed at once.
class ReadinessWatch {
public:
    // holdQuestion: the number of the question that waits for release() (0: none).
    explicit ReadinessWatch(int holdQuestion = 0) : holdQuestion_(holdQuestion) { current_ = this; }
    ~ReadinessWatch()
    {
        release();
        current_ = nullptr;
    }
    ReadinessWatch(const ReadinessWatch&) = delete;
    ReadinessWatch& operator=(const ReadinessWatch&) = delete;

    int questions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return questions_;
    }
    std::vector<int64_t> sleeps()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }
    // Waits until the held question waits (the time-out only bounds a
    // question that never comes).
    bool waitForHeld()
    {
        return zutest::waitUntil([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return held_;
        });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    static ReadinessWatch* current() { return current_; }
    void asked()
    {
        t_asking = true;
        std::unique_lock<std::mutex> lock(mutex_);
        if (++questions_ != holdQuestion_) {
            return;
        }
        held_ = true;
        // Bounded, so that a server that wrongly holds the test up cannot hang it.
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    // Whether the sleep was the asking thread's (then it is recorded).
    bool tookSleep(const timespec* request)
    {
        if (!t_asking) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(int64_t(request->tv_sec) * 1000000000 + request->tv_nsec);
        return true;
    }

private:
    static std::atomic<ReadinessWatch*> current_;
    static thread_local bool t_asking;
    const int holdQuestion_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int questions_ = 0;
    bool held_ = false;
    bool released_ = false;
    std::vector<int64_t> sleeps_;
};

std::atomic<ReadinessWatch*> ReadinessWatch::current_{nullptr};
thread_local bool ReadinessWatch::t_asking = false;

template <class Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool
zukron_isTrReady(KRONSessionStruct* session, const char* trId, zuerr_Status* status)
{
    using Fn = bool (*)(KRONSessionStruct*, const char*, zuerr_Status*);
    static const Fn engine = next<Fn>("zukron_isTrReady");
    if (ReadinessWatch* watch = ReadinessWatch::current()) {
        watch->asked();
    }
    return engine(session, trId, status);
}

extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec* request, timespec* remaining)
{
    using Fn = int (*)(const timespec*, timespec*);
    static const Fn libc = next<Fn>("nanosleep");
    ReadinessWatch* watch = ReadinessWatch::current();
    if (watch != nullptr && watch->tookSleep(request)) {
        return 0;
    }
    return libc(request, remaining);
}

namespace {

constexpr uint8_t CALL = 1, REPLY = 2;

std::vector<pid_t> threadsNotIn(const std::vector<pid_t>& known)
{
    std::vector<pid_t> fresh;
    for (pid_t thread : zutest::threads()) {
        if (std::find(known.begin(), known.end(), thread) == known.end()) {
            fresh.push_back(thread);
        }
    }
    return fresh;
}

TEST_F(SetTrAttrTest, AnInstanceThatNeverBecomesReadyIsWaitedForThenSucceeds)
{
    // A protocol setting of "b", which never reports metadata: the instance is
    // restarted, and its readiness is asked for once and after each of the
    // 1000 sleeps of 5 ms; then the change succeeds. The second question is
    // held until the test has seen, meanwhile, another change wait for the
    // handler lock and a read answered.
    ReadinessWatch readiness(2);
    Status status;
    std::atomic<bool> changeDone{false};
    std::thread change([&] {
        zukronrpcc_setTrAttr("b", "quiet", "false", status.get());
        changeDone = true;
    });
    EXPECT_TRUE(readiness.waitForHeld()) << "the change never waited for readiness";

    // Another client's change, on a connection whose serving thread is the
    // only one to start from here on.
    const std::vector<pid_t> before = zutest::threads();
    RawConnection persist;
    ASSERT_TRUE(persist.connected());
    ASSERT_TRUE(persist.send(Bytes().header(CALL, "persistConfig").stop().data));
    ASSERT_TRUE(persist.waitUntilTaken());
    const std::vector<pid_t> serving = threadsNotIn(before);
    ASSERT_EQ(1u, serving.size());
    // It is answered, which it must not be yet, or it waits for the lock.
    EXPECT_TRUE(
        zutest::waitUntil([&] { return persist.answered() || zutest::sleepingIn(serving[0]) == SYS_futex; }));
    // A read is answered meanwhile.
    {
        KronRpcThriftClient client(zukronrpc::socketPath());
        client.openConnection();
        std::string answer;
        client.getKronAttrJson(answer, "selectedTrId");
        client.closeConnection();
        EXPECT_EQ(R"({"selectedTrId":"a"})", answer);
    }
    EXPECT_FALSE(persist.answered());
    EXPECT_FALSE(changeDone);

    readiness.release();
    change.join();
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(1001, readiness.questions());
    EXPECT_EQ(std::vector<int64_t>(1000, 5000000), readiness.sleeps());
    const std::string reply = Bytes().header(REPLY, "persistConfig").stop().data;
    EXPECT_EQ(rpctest::hex(reply), rpctest::hex(persist.receive(reply.size())));
}

TEST_F(SetTrAttrTest, AChangeOfAnEntryWithoutAnInstanceAsksForReadinessOnce)
{
    // An entry "c" in the runtime settings that the running session has no
    // instance for: the re-read leaves it (it cannot add instances) and the
    // readiness question about it fails.
    std::string settings = settrattr::settingsText();
    const std::string last = R"("quiet": true}})";
    settings.insert(settings.find(last) + last.size(),
                    ",\n  \"c\": {\"timeReferenceType\": \"fakeAlpha\", \"library\": \"" ZUKRON_FAKE_TR_ALPHA
                    "\", \"priority\": 4, \"correctionNanos\": \"0\"}");
    settrattr::writeText(paths_.runtimeSettingsPath(), settings);
    ReadinessWatch readiness;
    Status status;
    zukronrpcc_setTrAttr("c", "priority", "1", status.get());
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_EQ(1, readiness.questions());
    EXPECT_TRUE(readiness.sleeps().empty());
}

TEST_F(SetTrAttrTest, TheOffsetQueryWaitsOnTheMonotonicClock)
{
    // The selected instance "a" has never reported a measurement. Its wait
    // (about five seconds ahead; nothing else here waits that long) ends at
    // once, as if its time were up.
    const zutest::ConditionWaits waits(
        zutest::timedWaitsAhead(std::chrono::seconds(4), std::chrono::seconds(6)),
        zutest::ConditionWaits::Picked::endAtOnce);
    const std::chrono::nanoseconds before = zutest::clockNow(CLOCK_MONOTONIC);
    Status status;
    zuapal::HeapText buffer;
    zukronrpcc_getKronAttrJson("selectedTrOffsetNanos", zuapal_reallocate, zuapal::slot(buffer),
                               status.get());
    EXPECT_EQ(0, status.s.code) << status.json();
    EXPECT_STREQ(R"({"selectedTrOffsetNanos":null})", buffer.get());
    const std::vector<zutest::ConditionWait> picked = waits.picked();
    ASSERT_EQ(1u, picked.size());
    EXPECT_EQ(CLOCK_MONOTONIC, picked[0].clock);
    // Five seconds from a moment of the call before the wait began.
    const std::chrono::nanoseconds from = zutest::sinceEpoch(picked[0].deadline) - std::chrono::seconds(5);
    EXPECT_GE(from, before);
    EXPECT_LE(from, zutest::sinceEpoch(picked[0].began));
}

} // namespace
