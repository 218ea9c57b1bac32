// Service requests among several local users: /tmp is everybody's, so
// another user may put anything at the request files' names, forge count
// files, or make requests of his own. Root's requests must still be served,
// forged counts must not pass for a served request, and a user the service
// does not serve is told so at once.
//
// The other user is a forked process that dropped to uid 65534; it reports
// what it did through a pipe and ends when the test closes its stop pipe.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_service_files.h"
#include "zukron/zukronapi.h"

using namespace daemontest;

namespace {

constexpr uid_t kOtherUid = 65534;

const std::string kDownTrigger = ZUKRON_BRING_DOWN_TRIGGER_FILE;
const std::string kUpTrigger = ZUKRON_BRING_UP_TRIGGER_FILE;
const std::string kDownCount = ZUKRON_BRING_DOWN_COUNT_FILE;
const std::string kUpCount = ZUKRON_BRING_UP_COUNT_FILE;

void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// For the other user's loops: true once the test closed the stop pipe,
// waiting at most waitMs for that (the other user's own pace).
bool stopped(int stop, int waitMs)
{
    pollfd p{stop, POLLIN, 0};
    return ::poll(&p, 1, waitMs) > 0;
}

// Writes text into the file in place (its owner stays), creating it when
// missing; never through a link.
bool putText(const std::string& path, const std::string& text)
{
    zuapal::FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

struct Owner {
    bool present = false;
    uid_t uid = 0;
    bool singleRegular = false; // a regular file with one name
};
Owner ownerOf(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return {true, info.st_uid, S_ISREG(info.st_mode) && info.st_nlink == 1};
}

// Another local user: a child process that drops to kOtherUid and runs body
// with the write end of its report pipe and the read end of its stop pipe.
class OtherUser {
public:
    using Body = std::function<void(int report, int stop)>;

    explicit OtherUser(const Body& body)
    {
        int report[2];
        int stop[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only its own pipes: a copy of another pipe's end (a stand-in's
            // stop pipe, say) would keep that pipe open after the test closed it.
            keepOnly(report[1], stop[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
                ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
                say(report[1], std::string("setuid failed: ") + std::strerror(errno));
                ::_exit(1);
            }
            body(report[1], stop[0]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(stop[0]);
        report_.reset(report[0]);
        stop_.reset(stop[1]);
    }
    ~OtherUser() { stop(); }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // The next line the process reported; "" when it ended, or when nothing
    // came within the limit (which only bounds a wait for a line that never
    // comes).
    std::string next(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{report_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return "";
            char buffer[4096];
            const ssize_t n = ::read(report_.get(), buffer, sizeof buffer);
            if (n <= 0)
                return "";
            pending_.append(buffer, size_t(n));
        }
    }

    // Tells the process to end and reaps it.
    void stop()
    {
        stop_.reset();
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    static void keepOnly(int a, int b)
    {
        const unsigned low = unsigned(std::min(a, b));
        const unsigned high = unsigned(std::max(a, b));
        ::close_range(3, low - 1, 0);
        ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0u, 0);
    }

    pid_t pid_ = -1;
    zuapal::FileDescriptor report_;
    zuapal::FileDescriptor stop_;
    std::string pending_;
};

#define REQUIRE_ROOT() ZUTEST_REQUIRE(::geteuid() == 0, "root, to act as another user (uid 65534)")

// Calls handler(name) for every entry created in (or moved into) /tmp until
// the handler returns true or the stop pipe is closed; false when stopped.
// ready runs once the watch is in place.
bool watchTmp(int stop, const std::function<bool(const std::string&)>& handler,
              const std::function<void()>& ready)
{
    zuapal::FileDescriptor watch(::inotify_init1(IN_CLOEXEC));
    const bool watching =
        watch.valid() && ::inotify_add_watch(watch.get(), "/tmp", IN_CREATE | IN_MOVED_TO) >= 0;
    ready();
    if (!watching)
        return false;
    for (;;) {
        pollfd p[2] = {{watch.get(), POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (p[1].revents != 0)
            return false;
        alignas(inotify_event) char buffer[8192];
        const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && handler(std::string("/tmp/") + event->name))
                return true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

// A stand-in for the service's loop, on a thread of the test: serves the one
// request whose trigger appears as a single-named regular file of the given
// owner, by writing "1\n" into the count file in place (so the count file
// keeps the owner the test gave it).
class StandInService {
public:
    StandInService(const std::string& trigger, const std::string& count, uid_t owner)
    {
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        stopRead_.reset(stop[0]);
        stopWrite_.reset(stop[1]);
        std::promise<void> watching;
        std::future<void> ready = watching.get_future();
        thread_ = std::thread([this, trigger, count, owner, &watching] {
            served_ = watchTmp(
                stopRead_.get(),
                [&](const std::string& name) {
                    const Owner found = ownerOf(trigger);
                    return name == trigger && found.present && found.uid == owner && found.singleRegular &&
                           putText(count, "1\n");
                },
                [&watching] { watching.set_value(); });
        });
        ready.wait();
    }
    ~StandInService() { finish(); }

    // Ends the stand-in; true when it served a request.
    bool finish()
    {
        stopWrite_.reset();
        if (thread_.joinable())
            thread_.join();
        return served_;
    }

private:
    zuapal::FileDescriptor stopRead_;
    zuapal::FileDescriptor stopWrite_;
    std::thread thread_;
    bool served_ = false;
};

} // namespace

// Another user keeps a file of his at the bring-down trigger's name,
// creating it again within 50 ms whenever it is gone. The service rightly
// ignores such a file; root's request must not be taken for one: root's
// client puts its own trigger in its place, which the other user cannot
// remove, and the request is served.
TEST_F(RunningDaemon, AnotherUsersFileAtTheTriggerDoesNotBlockRootsRequest)
{
    REQUIRE_ROOT();
    start("one_reference.json", "one_reference.json");
    OtherUser squatter([](int report, int stop) {
        bool told = false;
        do {
            zuapal::FileDescriptor fd(
                ::open(kDownTrigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (fd.valid() && !told) {
                say(report, "created");
                told = true;
            }
        } while (!stopped(stop, 50));
    });
    ASSERT_EQ(squatter.next(), "created");

    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
    EXPECT_EQ(status.get()->code, 0) << details(*status.get());
    EXPECT_EQ(readFile(kDownCount), "1\n");
    squatter.stop();
    ASSERT_TRUE(waitLog("Finished bringing down Tempora daemon."));
    ASSERT_TRUE(zutest::SyslogSink().sync());
    EXPECT_EQ(countLog("Bringing down Tempora daemon."), 1);
}

namespace {

// The names in /tmp that start with prefix.
std::vector<std::string> tmpNamesStartingWith(const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Whatever another user left at a trigger's name is replaced by root's
// client in one step, its own trigger renamed over a file or link of his or
// swapped with a folder of his, which is then removed with what is in it,
// never following or writing through anything of his.
TEST(ServiceRequestsAmongUsers, RootReplacesWhatAnotherUserLeftAtTheTrigger)
{
    REQUIRE_ROOT();
    // A file of root's that anyone may write, so the other user may link it.
    writeFile("/tmp/victim", "keep\n");
    ASSERT_EQ(::chmod("/tmp/victim", 0666), 0);
    struct Case {
        const char* what;
        int (*plant)(const char* path); // run as the other user; 0 when planted
    };
    const Case cases[] = {
        {"a file", [](const char* p) { return ::close(::open(p, O_WRONLY | O_CREAT | O_EXCL, 0644)); }},
        {"a hard link to a file of root's", [](const char* p) { return ::link("/tmp/victim", p); }},
        {"a link to a file of root's", [](const char* p) { return ::symlink("/tmp/victim", p); }},
        {"a fifo", [](const char* p) { return ::mkfifo(p, 0644); }},
        {"an empty folder", [](const char* p) { return ::mkdir(p, 0755); }},
        {"a folder with a file in it",
         [](const char* p) {
             if (::mkdir(p, 0755) != 0)
                 return -1;
             return ::close(::open((std::string(p) + "/inside").c_str(), O_WRONLY | O_CREAT, 0644));
         }},
        {"a folder with folders and links to root's in it",
         [](const char* p) {
             const std::string at(p);
             const bool made = ::mkdir(p, 0755) == 0 && ::mkdir((at + "/sub").c_str(), 0755) == 0 &&
                               ::symlink("/tmp/victim", (at + "/sub/link").c_str()) == 0 &&
                               ::symlink("/tmp", (at + "/tmp").c_str()) == 0 &&
                               ::link("/tmp/victim", (at + "/sub/hard").c_str()) == 0;
             return made ? 0 : -1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(kDownCount, "0\n");
        OtherUser planter([&c](int report, int) {
            say(report, c.plant(kDownTrigger.c_str()) == 0 ? "planted" : "failed");
        });
        ASSERT_EQ(planter.next(), "planted");
        planter.stop();
        ASSERT_TRUE(ownerOf(kDownTrigger).present);

        StandInService service(kDownTrigger, kDownCount, 0);
        zuerr::ScopedStatus status;
        EXPECT_EQ(zukronapi_bringDownService(nullptr, status), 0);
        EXPECT_TRUE(service.finish());
        EXPECT_EQ(status.get()->code, 0) << details(*status.get());
        EXPECT_EQ(ownerOf(kDownTrigger).uid, 0u);
        EXPECT_TRUE(ownerOf(kDownTrigger).singleRegular);
        EXPECT_EQ(tmpNamesStartingWith("zuTemporaManagerBringDownDaemon"),
                  std::vector<std::string>{"zuTemporaManagerBringDownDaemon"});
        EXPECT_EQ(readFile("/tmp/victim"), "keep\n");
        struct stat victim {};
        ASSERT_EQ(::stat("/tmp/victim", &victim), 0);
        EXPECT_EQ(victim.st_nlink, 1u);
        ASSERT_EQ(::unlink(kDownTrigger.c_str()), 0);
    }
}

// Another user races each trigger's name in tight loops of several
// processes: with folders of his (a file in each), made under a name of his
// and renamed to the trigger's name whenever it is free, and with plain
// files made there whenever it is free. Root's bring-downs and bring-ups are
// all served in their normal pass, and nothing of anyone's piles up in /tmp.
TEST_F(RunningDaemon, RootsRequestsAreServedWhileAnotherUserRacesTheTriggers)
{
    REQUIRE_ROOT();
    start("one_reference.json", "one_reference.json");
    std::vector<std::unique_ptr<OtherUser>> racers;
    for (const std::string& trigger : {kDownTrigger, kUpTrigger}) {
        for (const bool folders : {true, false}) {
            racers.push_back(std::make_unique<OtherUser>([trigger, folders](int report, int stop) {
                const std::string mine = "/tmp/racer-" + std::to_string(::getpid());
                const std::string inside = mine + "/inside";
                const std::string placedInside = trigger + "/inside";
                say(report, "racing");
                while (!stopped(stop, 0)) {
                    if (folders) {
                        ::mkdir(mine.c_str(), 0755);
                        ::close(::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                        ::rename(mine.c_str(), trigger.c_str());
                    } else {
                        ::close(::open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       0644));
                    }
                }
                // His own things go with him.
                ::unlink(inside.c_str());
                ::rmdir(mine.c_str());
                ::unlink(placedInside.c_str());
                ::rmdir(trigger.c_str());
                ::unlink(trigger.c_str());
            }));
        }
    }
    for (auto& racer : racers)
        ASSERT_EQ(racer->next(), "racing");
    ASSERT_TRUE(zutest::waitUntil(
        [] { return ownerOf(kDownTrigger).uid == kOtherUid && ownerOf(kUpTrigger).uid == kOtherUid; }));

    for (int round = 0; round < 20; ++round)
        EXPECT_EQ(bringDownAndUp(), "") << "round " << round;
    EXPECT_EQ(readFile(kDownCount), "20\n");
    EXPECT_EQ(readFile(kUpCount), "20\n");
    racers.clear();
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
    EXPECT_EQ(tmpNamesStartingWith("zuTemporaManager"), std::vector<std::string>{});
    EXPECT_EQ(tmpNamesStartingWith("zukron."),
              (std::vector<std::string>{"zukron.bringDownCount", "zukron.bringUpCount", "zukron.status"}));
    EXPECT_EQ(tmpNamesStartingWith("racer-"), std::vector<std::string>{});
}

// With no service running, another user forges both count files and answers
// every trigger by changing them, as a served request would. Root trusts
// count files of root's or of its own user only, so it finds no service: the
// restart fails as without one, and no trigger is left for a service that
// starts later.
TEST(ServiceRequestsAmongUsers, ForgedCountFilesDoNotPassForAServedRequest)
{
    REQUIRE_ROOT();
    OtherUser forger([](int report, int stop) {
        if (!putText(kDownCount, "0\n") || !putText(kUpCount, "0\n")) {
            say(report, "failed");
            return;
        }
        watchTmp(
            stop,
            [report](const std::string& name) {
                if (name == kDownTrigger || name == kUpTrigger) {
                    putText(name == kDownTrigger ? kDownCount : kUpCount, "1\n");
                    say(report, "answered " + name);
                }
                return false;
            },
            [report] { say(report, "forged"); });
    });
    ASSERT_EQ(forger.next(), "forged");
    ASSERT_EQ(ownerOf(kDownCount).uid, kOtherUid);

    zuerr::ScopedStatus status;
    EXPECT_EQ(zukronapi_restartService(nullptr, status), -52007);
    const std::string text = details(*status.get());
    EXPECT_EQ(status.get()->code, -52007) << text;
    EXPECT_NE(text.find("\"line\":306"), std::string::npos) << text;
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_FALSE(exists(kUpTrigger));
    // The forger saw no trigger to answer: it reports nothing more.
    forger.stop();
    EXPECT_EQ(forger.next(), "");
}

// A user who is neither root nor the service's own user (the owner of the
// count files) cannot have a request served: the service ignores his
// triggers. He is told so at once, and no trigger is made.
TEST_F(RunningDaemon, AnotherUsersOwnRequestIsRefusedAtOnce)
{
    REQUIRE_ROOT();
    start("one_reference.json", "one_reference.json");
    OtherUser caller([](int report, int) {
        for (auto request : {zukronapi_bringDownService, zukronapi_bringUpService}) {
            zuerr::ScopedStatus status;
            const int32_t result = request(nullptr, status);
            say(report,
                std::to_string(result) + " " + std::to_string(status.get()->code) + " " + details(*status));
        }
    });
    for (const char* failMessage :
         {"Failed call to bring down Tempora.", "Failed call to bring up Tempora."}) {
        SCOPED_TRACE(failMessage);
        const std::string line = caller.next();
        EXPECT_EQ(line.rfind("0 -52050 {", 0), 0u) << line;
        EXPECT_NE(line.find("\"error_constant\":\"zukronrpcerr_permissionDenied\""), std::string::npos)
            << line;
        EXPECT_NE(line.find("\"component\":\"zukron_clientapi\""), std::string::npos) << line;
        EXPECT_NE(
            line.find(std::string("\"message\":\"") + failMessage +
                      " Permission denied: the service serves requests of root and of its own user only.\""),
            std::string::npos)
            << line;
        EXPECT_NE(line.find("\"caller_uid\":65534"), std::string::npos) << line;
        EXPECT_NE(line.find("\"service_uid\":0"), std::string::npos) << line;
    }
    caller.stop();
    EXPECT_FALSE(exists(kDownTrigger));
    EXPECT_FALSE(exists(kUpTrigger));
    EXPECT_EQ(readFile(kDownCount), "0\n");
    EXPECT_EQ(readFile(kUpCount), "0\n");
    ASSERT_TRUE(zutest::SyslogSink().sync());
    EXPECT_EQ(countLog("ignored request file"), 0);
    EXPECT_EQ(kronAttr("selectedTrId"), "{\"selectedTrId\":\"a\"}");
}

// The service's own user (here a service whose count files belong to the
// other user, served by a stand-in) is served like root. (A bring-down: no
// service answers after a bring-up here.)
TEST(ServiceRequestsAmongUsers, TheServicesOwnUserIsServed)
{
    REQUIRE_ROOT();
    writeFile(kDownCount, "0\n");
    ASSERT_EQ(::chown(kDownCount.c_str(), kOtherUid, kOtherUid), 0);
    StandInService service(kDownTrigger, kDownCount, kOtherUid);
    OtherUser caller([](int report, int) {
        zuerr::ScopedStatus status;
        zukronapi_bringDownService(nullptr, status);
        say(report, std::to_string(status.get()->code) + " " + details(*status));
    });
    EXPECT_EQ(caller.next(), "0 ");
    caller.stop();
    EXPECT_TRUE(service.finish());
    EXPECT_EQ(ownerOf(kDownTrigger).uid, kOtherUid);
}

// Only root may replace another user's entry in /tmp. The service's own user
// cannot take a trigger's name from a third user: his request fails at once,
// as it always did, and the third user's file stays.
TEST(ServiceRequestsAmongUsers, TheServicesOwnUserCannotTakeTheNameFromAThirdUser)
{
    REQUIRE_ROOT();
    writeFile(kDownCount, "0\n");
    ASSERT_EQ(::chown(kDownCount.c_str(), kOtherUid, kOtherUid), 0);
    writeFile(kDownTrigger, "");
    ASSERT_EQ(::chown(kDownTrigger.c_str(), 4242, 4242), 0);
    OtherUser caller([](int report, int) {
        zuerr::ScopedStatus status;
        zukronapi_bringDownService(nullptr, status);
        say(report, std::to_string(status.get()->code) + " " + details(*status));
    });
    const std::string line = caller.next();
    caller.stop();
    EXPECT_EQ(line.rfind("-52008 {", 0), 0u) << line;
    EXPECT_NE(line.find("\"line\":434"), std::string::npos) << line;
    EXPECT_EQ(ownerOf(kDownTrigger).uid, 4242u);
    EXPECT_EQ(tmpNamesStartingWith("zuTemporaManagerBringDownDaemon"),
              std::vector<std::string>{"zuTemporaManagerBringDownDaemon"});
}
