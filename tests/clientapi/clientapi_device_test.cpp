// The device lookup, seen through the exports that run it
// (zukronapi_DeviceIter_initialize lists its one name, zukronapi_initialize
// accepts only that name), with the product's runtime settings and the timing
// module's serial-number file under the isolated product root and the
// system-configuration library's stand-in holding the modules.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zutest/isolation.h>

#include "hwcfgkit/HResultException.h"
#include "product_paths/ProductPaths.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zukron/zukronapi.h"
#include "zusysapi_standin.h"

namespace {

// Matched as a substring of a log line, so whatever the logger puts before or after the text does
// not matter.
const char* const kNotice = "No Tempora device loaded. KRON does not appear to be running.";

// Replaces the whole file. The parent directories are made first because an ofstream does not
// create them, and the stream closes on return, so the text is on file before the next lookup
// reads it.
void writeFile(const std::string& path, const std::string& text)
{
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string runtimeSettingsPath() { return ProductPaths(false).runtimeSettingsPath(); }

std::string syncConfigPath() { return ProductPaths(false).syncConfigPath(); }

// Writes settings that differ between tests only in the library string. The string goes into the
// JSON unescaped, so it must hold no quote or backslash.
void useTimeKeeper(const std::string& library)
{
    writeFile(runtimeSettingsPath(), "{\"timeKeeper\":{\"library\":\"" + library +
                                         "\"},\"servo\":{\"library\":\"s.so\"},\"timeReferences\":{}}");
}

// The one name the iterator lists (and that it lists nothing after it).
std::string listedName()
{
    zuerr::ScopedStatus status;
    DeviceIterState* iter = nullptr;
    zukronapi_DeviceIter_initialize(&iter, status);
    EXPECT_NE(iter, nullptr);
    // A fatal assertion cannot be used in a function that returns a value, so the null case is
    // recorded above and left here with a marker that no test expects.
    if (iter == nullptr)
        return "<none>";
    const char* first = zukronapi_DeviceIter_next(iter, status);
    // The name is copied before the iterator is finalized. "<null>" keeps a missing entry apart
    // from the empty name, which is a valid answer in some tests.
    const std::string name = first != nullptr ? first : "<null>";
    EXPECT_EQ(zukronapi_DeviceIter_next(iter, status), nullptr);
    // Asked once more past the end: the iterator must stay finished, not start over.
    EXPECT_EQ(zukronapi_DeviceIter_next(iter, status), nullptr);
    EXPECT_EQ((*status).code, 0);
    zukronapi_DeviceIter_finalize(iter);
    return name;
}

// The status of the zuerr::Exception that the lookup throws ("" code 0 when none).
struct Thrown {
    int32_t code = 0;
    std::string json;
};
// Runs one lookup and copies the thrown code and JSON out, since the exception is gone after its
// handler. Exceptions of unrelated types pass through and fail the calling test.
Thrown lookupFailure()
{
    Thrown thrown;
    DeviceIterState* iter = nullptr;
    zuerr::ScopedStatus status;
    try {
        zukronapi_DeviceIter_initialize(&iter, status);
    } catch (const zuerr::Exception& e) {
        thrown.code = e.status.code;
        thrown.json = e.status.json != nullptr ? e.status.json : "";
    }
    EXPECT_EQ(iter, nullptr);
    // After a throw iter is still null, so this also exercises finalize with a null pointer; if
    // nothing was thrown it gets the iterator.
    zukronapi_DeviceIter_finalize(iter);
    return thrown;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Counts over the captured lines. The caller must sync its sink first, or lines still on their way
// are missed.
size_t noticeCount()
{
    size_t count = 0;
    for (const std::string& line : zutest::SyslogSink().lines())
        if (contains(line, kNotice))
            ++count;
    return count;
}

bool libraryUntouched() { return zusysStandinCalls(nullptr, 0) == 0 && zusysStandinLiveObjects() == 0; }

} // namespace

TEST(DeviceLookup, MissingOrEmptySettingsGiveTheEmptyNameWithANotice)
{
    zutest::SyslogSink sink;
    // No settings file has been written yet, so this is the missing-file case; the zero-length
    // file follows below.
    EXPECT_EQ(listedName(), "");
    ASSERT_TRUE(sink.waitFor(kNotice));
    writeFile(runtimeSettingsPath(), "");
    EXPECT_EQ(listedName(), "");

    // The empty name opens a handle; any other is not found.
    zuerr::ScopedStatus status;
    SessionHandle handle = nullptr;
    zukronapi_initialize(&handle, "", status);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(*handle, 0);
    zukronapi_finalize(handle);
    EXPECT_EQ((*status).code, 0);

    // One notice per lookup, at user.notice (the process never opened the log).
    ASSERT_TRUE(sink.sync());
    // Three lookups ran: the missing file, the empty file and the initialize call. Stepping the
    // iterator must not log again.
    EXPECT_EQ(noticeCount(), 3u);
    for (const std::string& line : sink.lines()) {
        if (contains(line, kNotice)) {
            // The prefix is the syslog priority, facility times 8 plus severity: user is 1 and
            // notice is 5, so 1 * 8 + 5 = 13. A result of 0 from rfind means that the line starts
            // with it.
            EXPECT_EQ(line.rfind("<13>", 0), 0u) << line;
        }
    }
    EXPECT_TRUE(libraryUntouched());
}

TEST(DeviceLookup, InitializeComparesTheNameExactly)
{
    useTimeKeeper("/opt/x/timekeepers/libfake_tk.so");
    // The wrong names differ by case, by being empty, by a trailing space and by being a mere
    // prefix, so trimming, case folding or prefix matching in the comparison would show here.
    for (const char* wrong : {"System", "", "system ", "sys"}) {
        SCOPED_TRACE(wrong);
        // A new status for each name, so that a code left by the previous one cannot satisfy the
        // check.
        zuerr::ScopedStatus status;
        SessionHandle handle = nullptr;
        zukronapi_initialize(&handle, wrong, status);
        EXPECT_EQ(handle, nullptr);
        // A name that does not match is reported through the status, whereas a lookup that itself
        // fails throws.
        EXPECT_EQ((*status).code, -1074118634);
        const std::string json = (*status).json != nullptr ? (*status).json : "";
        EXPECT_TRUE(contains(json, "\"error_constant\":\"zupulseerr_deviceNotFound\"")) << json;
        EXPECT_TRUE(contains(json, "\"line\":99,\"component\":\"zukron_clientapi\"")) << json;
        EXPECT_TRUE(contains(json, "\"zutempora_debug\":{\"message\":\"Couldn't find the device specified.\","
                                   "\"device\":\"" +
                                       std::string(wrong) + "\"}"))
            << json;
    }
    zuerr::ScopedStatus status;
    SessionHandle first = nullptr;
    SessionHandle second = nullptr;
    zukronapi_initialize(&first, "system", status);
    zukronapi_initialize(&second, "system", status);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    // Both handles are open at once here, so opening the same device twice must give separate
    // handles.
    EXPECT_NE(first, second);
    zukronapi_finalize(first);
    zukronapi_finalize(second);
    // A null name is not turned into a status; the standard library's exception leaves the export.
    EXPECT_THROW(zukronapi_initialize(&first, nullptr, status), std::logic_error);
}

TEST(DeviceLookup, OtherTimeKeepersAreTheSystemClock)
{
    // Near misses of the timing module's library: a longer stem, a different case, the name as a
    // directory only, and an empty string. With the accepted spellings in the next test they fit a
    // case-sensitive comparison of the file name up to its first dot.
    for (const char* library : {"/opt/x/timekeepers/libfake_tk.so", "libtickwarden2.so", "Libtickwarden.so",
                                "/usr/lib/libtickwarden/other.so", ""}) {
        SCOPED_TRACE(library);
        useTimeKeeper(library);
        EXPECT_EQ(listedName(), "system");
    }
    // Neither the serial-number file (there is none) nor the library was needed.
    EXPECT_TRUE(libraryUntouched());
}

TEST(DeviceLookup, TheTimingModuleIsFoundByItsSerialNumber)
{
    // Two modules are registered so that the serial number has to choose between them. The newline
    // belongs to the registered number because the file's text is compared as read.
    zusysStandinAddModule("SN-0042\n", "TimingModule1");
    zusysStandinAddModule("SN-0043\n", "TimingModule2");
    writeFile(syncConfigPath(), "SN-0042\n");
    for (const char* library :
         {"/usr/lib/x/libtickwarden.so", "libtickwarden", "/opt/x/libtickwarden.so.1.2"}) {
        SCOPED_TRACE(library);
        useTimeKeeper(library);
        EXPECT_EQ(listedName(), "TimingModule1");
    }
    // A comment line before the settings' first brace, which the service skips.
    writeFile(runtimeSettingsPath(), "// generated\n{\"timeKeeper\":{\"library\":\"libtickwarden.so\"}}");
    EXPECT_EQ(listedName(), "TimingModule1");
    zuerr::ScopedStatus status;
    SessionHandle handle = nullptr;
    zukronapi_initialize(&handle, "TimingModule1", status);
    EXPECT_NE(handle, nullptr);
    zukronapi_finalize(handle);
    // The name accepted for other time keepers is refused once the timing module is configured.
    zukronapi_initialize(&handle, "system", status);
    EXPECT_EQ((*status).code, -1074118634);

    // A changed serial-number file shows at the next lookup.
    writeFile(syncConfigPath(), "SN-0043\n");
    EXPECT_EQ(listedName(), "TimingModule2");
}

TEST(DeviceLookup, AModuleWithoutANameGivesTheEmptyName)
{
    // The module still counts as the one match; only its name is absent, so the result is "" and
    // not an exception.
    zusysStandinAddModule("SN-1", nullptr);
    writeFile(syncConfigPath(), "SN-1");
    useTimeKeeper("libtickwarden.so");
    EXPECT_EQ(listedName(), "");
}

TEST(DeviceLookup, NotExactlyOneMatchingModuleIsResourceNotFound)
{
    useTimeKeeper("libtickwarden.so");
    // The serial number keeps its newline, so a module registered without it does not match.
    zusysStandinAddModule("SN-7", "One");
    writeFile(syncConfigPath(), "SN-7\n");
    Thrown none = lookupFailure();
    EXPECT_EQ(none.code, -52006);
    EXPECT_TRUE(contains(none.json,
                         "\"error_constant\":\"zuapalerr_resourceNotFound\",\"file\":"
                         "\"zukron_engine/source/zukron_api/internal/getDeviceName.cpp\",\"line\":51,"
                         "\"component\":\"zukron_clientapi\""))
        << none.json;
    // The doubled backslash in the literal is the JSON escape of the newline that was read from
    // the file with the serial number.
    EXPECT_TRUE(contains(none.json,
                         "\"zupulse_debug\":{\"message\":\"Didn't find exactly 1 T770(H) that matches "
                         "the serial number.\",\"serialNum\":\"SN-7\\n\",\"matches\":0}"))
        << none.json;

    // Module "One" stays registered without the newline and still does not match, so the count is
    // 2 and not 3.
    zusysStandinAddModule("SN-7\n", "Two");
    zusysStandinAddModule("SN-7\n", "Three");
    Thrown two = lookupFailure();
    EXPECT_EQ(two.code, -52006);
    EXPECT_TRUE(contains(two.json, "\"matches\":2}")) << two.json;
}

TEST(DeviceLookup, MissingSerialNumberFileIsFileIo)
{
    useTimeKeeper("libtickwarden.so");
    Thrown thrown = lookupFailure();
    EXPECT_EQ(thrown.code, -1074118650);
    EXPECT_TRUE(contains(thrown.json,
                         "\"error_constant\":\"zupulseerr_fileIo\",\"file\":"
                         "\"zukron_engine/source/zukron_api/internal/getDeviceName.cpp\",\"line\":92,"
                         "\"component\":\"zukron_clientapi\""))
        << thrown.json;
    EXPECT_TRUE(
        contains(thrown.json, "\"zupulse_debug\":{\"message\":\"File containing the T770's serial number "
                              "could not be opened.\",\"file\":\"" +
                                  syncConfigPath() + "\"}"))
        << thrown.json;
    // The library is not instantiated before the serial number is known.
    EXPECT_EQ(zusysStandinLiveObjects(), 0);
}

// The lookup in a child process of its own, which reports the status of the
// zuerr::Exception that it throws (code 0 when none), or "held" when it has
// not ended within a generous guard time: a lookup held by what stands at
// its file (a FIFO without a writer), or reading without end (/dev/zero,
// until the child's address space is used up), is then ended.
std::string lookupFailureInAChild()
{
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // A gibibyte beyond what is mapped already (a sanitizer maps much).
        unsigned long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t space = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
        const rlimit limit{space, space};
        ::setrlimit(RLIMIT_AS, &limit);
        std::string text;
        try {
            const Thrown thrown = lookupFailure();
            text = std::to_string(thrown.code) + " " + thrown.json;
        } catch (const std::exception& e) {
            text = std::string("other exception: ") + e.what();
        }
        if (::write(report[1], text.data(), text.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    pollfd ended{report[0], POLLIN, 0};
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (char chunk[4096];;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ended, 1, int(left.count())) <= 0) {
            ::kill(child, SIGKILL);
            text = "held";
            break;
        }
        const ssize_t got = ::read(report[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, size_t(got));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// Both files of the lookup are read only when they are regular files: a FIFO,
// a folder or a device (/dev/zero through a link) at either name is a clear
// failure at once, naming the file and what stands there.
TEST(DeviceLookup, AnythingButARegularFileAtEitherFileIsRefusedAtOnce)
{
    const std::string scratch = "/tmp/devicelookup";
    boost::filesystem::create_directories(scratch);
    const std::string fifo = scratch + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Kind {
        const char* name;
        std::function<void(const std::string& path)> make;
    };
    const Kind kinds[] = {
        {"FIFO", [&](const std::string& path) { ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0); }},
        {"directory", [](const std::string& path) { boost::filesystem::create_directories(path); }},
        {"character device",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
    };
    for (const bool serialNumber : {false, true}) {
        const std::string path = serialNumber ? syncConfigPath() : runtimeSettingsPath();
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(path + " is a " + kind.name);
            boost::filesystem::remove_all(runtimeSettingsPath());
            boost::filesystem::remove_all(syncConfigPath());
            boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
            if (serialNumber)
                useTimeKeeper("libtickwarden.so");
            kind.make(path);
            const std::string seen = lookupFailureInAChild();
            EXPECT_EQ(seen.rfind("-52006 {\"error_constant\":\"zuapalerr_resourceNotFound\",\"file\":"
                                 "\"zukron_engine/source/zukron_api/internal/getDeviceName.cpp\",",
                                 0),
                      0u)
                << seen;
            EXPECT_TRUE(contains(seen, "\"component\":\"zukron_clientapi\",\"zupulse_debug\":{\"message\":"
                                       "\"Could not read " +
                                           path + ": it is a " + kind.name +
                                           ", not a regular file\",\"file\":\"" + path + "\"}}"))
                << seen;
        }
    }
}

// No more is read than the file's size when it is opened, as the service's
// settings reader reads: a kernel file that reports no size reads as empty.
TEST(DeviceLookup, AFileIsReadNoFurtherThanItsSizeWhenOpened)
{
    boost::filesystem::create_directories(boost::filesystem::path(runtimeSettingsPath()).parent_path());
    ASSERT_EQ(::symlink("/proc/self/stat", runtimeSettingsPath().c_str()), 0);
    zutest::SyslogSink sink;
    EXPECT_EQ(listedName(), "");
    EXPECT_TRUE(sink.waitFor(kNotice));
}

TEST(DeviceLookup, SettingsThatCannotBeReadThrowTheJsonErrors)
{
    // Text that does not parse gives -52005, a missing key -52006 and a library of the wrong type
    // -52004. Blank text is an error here, unlike a file of zero length, which gives the empty
    // name.
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {
        {" \n\t ", -52005},
        {"{\"timeKeeper\":", -52005},
        {"// no settings here", -52005},
        {"{\"servo\":{}}", -52006},
        {"{\"timeKeeper\":{}}", -52006},
        {"{\"timeKeeper\":{\"library\":7}}", -52004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(runtimeSettingsPath(), c.text);
        EXPECT_EQ(lookupFailure().code, c.code);
        zuerr::ScopedStatus status;
        SessionHandle handle = nullptr;
        // Initialize runs the same lookup before it compares names, so the exception comes out of
        // it too and the handle stays unset.
        EXPECT_THROW(zukronapi_initialize(&handle, "system", status), zuerr::Exception);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST(DeviceLookup, AFailedInstantiationIsTriedAgain)
{
    useTimeKeeper("libtickwarden.so");
    zusysStandinAddModule("SN-9", "Module9");
    writeFile(syncConfigPath(), "SN-9");
    // The literal does not fit a signed 32-bit integer, hence the cast; it becomes the negative
    // value -2147467259.
    zusysStandinFail("instantiate", int32_t(0x80004005));
    DeviceIterState* iter = nullptr;
    zuerr::ScopedStatus status;
    try {
        zukronapi_DeviceIter_initialize(&iter, status);
        ADD_FAILURE() << "no exception";
    } catch (const hwcfgkit::HResultException& e) {
        EXPECT_EQ(e.status.code, int32_t(0x80004005));
    }
    EXPECT_EQ(iter, nullptr);
    zusysStandinFail("instantiate", 0);
    // The failed attempt must not be remembered: with the failure switched off, the same process
    // instantiates the library and finds the module.
    EXPECT_EQ(listedName(), "Module9");
}

TEST(DeviceLookup, LibraryFailuresOfTheSearchLeaveTheExports)
{
    useTimeKeeper("libtickwarden.so");
    zusysStandinAddModule("SN-5", "Module5");
    writeFile(syncConfigPath(), "SN-5");
    // One failure for each stage of the search: the query itself, filling its filter and reading
    // the name from the result.
    for (const char* method : {"framework.4", "bag.setString", "bag.getString"}) {
        SCOPED_TRACE(method);
        zusysStandinFail(method, int32_t(0x80004005));
        zuerr::ScopedStatus status;
        SessionHandle handle = nullptr;
        EXPECT_THROW(zukronapi_initialize(&handle, "Module5", status), hwcfgkit::HResultException);
        EXPECT_EQ(handle, nullptr);
        // Cleared before the next round so that a single method fails at a time.
        zusysStandinFail(method, 0);
    }
    EXPECT_EQ(listedName(), "Module5");
}

TEST(DeviceLookup, TheSearchAsksForThePresentModuleWithThatSerialNumberOnThisHost)
{
    useTimeKeeper("libtickwarden.so");
    zusysStandinAddModule("SN-3\n", "Module3");
    writeFile(syncConfigPath(), "SN-3\n");
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays and the name is terminated
    // even when it is cut short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string search = "framework.4(\"//" + std::string(host) + "/zu-pulse\",1,";
    const auto recorded = [] {
        // The first call only measures the record and the second fills the string, the extra byte
        // being its terminator. Clearing afterwards makes each result cover just the calls since
        // the previous one.
        std::string calls(zusysStandinCalls(nullptr, 0), '\0');
        zusysStandinCalls(&calls[0], calls.size() + 1);
        zusysStandinClearCalls();
        return calls;
    };
    zusysStandinClearCalls();
    EXPECT_EQ(listedName(), "Module3");
    // The filter holds the serial number as read (its newline too) and asks
    // for present modules only; the found bag is asked for the name only when
    // it has one.
    EXPECT_EQ(recorded(), "instantiate(1,null)\nframework.10()\nbag#1.setString(0x1007000,\"SN-3\\n\")\n"
                          "bag#1.setInt(0x1024000,1)\n" +
                              search + "bag#1)\nbag#2.has(0x101f000)\nbag#2.getString(0x101f000)\n");
    // Only the framework outlives the lookup, and the next lookup reuses it.
    EXPECT_EQ(zusysStandinLiveObjects(), 1);
    EXPECT_EQ(listedName(), "Module3");
    const std::string again = recorded();
    EXPECT_EQ(again.find("instantiate"), std::string::npos) << again;
    EXPECT_NE(again.find(search), std::string::npos) << again;
    EXPECT_EQ(zusysStandinLiveObjects(), 1);
}

TEST(DeviceLookup, AnErrorOnEntryNeitherListsNorAdvances)
{
    useTimeKeeper("/opt/x/timekeepers/libfake_tk.so");
    zuerr::ScopedStatus status;
    DeviceIterState* iter = nullptr;
    zukronapi_DeviceIter_initialize(&iter, status);
    ASSERT_NE(iter, nullptr);
    zuerr::ScopedStatus failed;
    // Set by hand to stand for an error from an earlier call. Null from next can therefore mean an
    // error on entry as well as the end of the list.
    failed.get()->code = -7;
    EXPECT_EQ(zukronapi_DeviceIter_next(iter, failed), nullptr);
    // The refused call must not have used up the single entry, so a clean status still gets it.
    const char* name = zukronapi_DeviceIter_next(iter, status);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "system");
    EXPECT_EQ(zukronapi_DeviceIter_next(iter, status), nullptr);
    // The caller's error is kept as it was, neither cleared nor replaced.
    EXPECT_EQ((*failed).code, -7);
    EXPECT_EQ((*status).code, 0);
    zukronapi_DeviceIter_finalize(iter);
}
