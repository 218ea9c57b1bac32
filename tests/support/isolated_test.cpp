// What a test sees inside the isolation launcher.
#include <cstring>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zutest/isolation.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// Follows symbolic links, so a link to a directory counts too; a path that cannot be looked up
// gives false.
bool isDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Isolated, TmpIsAFreshTmpfsWithTheRootAndTheSyslogSink)
{
    struct statfs fs {};
    ASSERT_EQ(::statfs("/tmp", &fs), 0);
    EXPECT_EQ(static_cast<long>(fs.f_type), kTmpfsMagic);
    // productRoot() yields the root only while ZUISOLATE is "1", so this also proves that the
    // launcher set that variable.
    EXPECT_EQ(zutest::productRoot(), "/tmp/zuroot");
    EXPECT_TRUE(isDir("/tmp/zuroot"));
    EXPECT_EQ(std::string(std::getenv("ZUISOLATE_SYSLOG")), "/tmp/zuisolate.syslog");
    EXPECT_EQ(std::string(std::getenv("ZURELOC_ROOT")), zutest::productRoot());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next line opens it.
    std::ofstream("/tmp/zukron.status") << "{}";
    EXPECT_TRUE(std::ifstream("/tmp/zukron.status").good());
}

TEST(Isolated, TheStandardDirectoriesExistEmptyUnderTheRoot)
{
    const char* dirs[] = {"usr/bin", "usr/lib/x86_64-linux-gnu", "var/run",   "var/lib", "etc",
                          "var",     "usr/local/zuware/share",   "etc/init.d"};
    for (const char* dir : dirs)
        EXPECT_TRUE(isDir(zutest::productRoot() + "/" + dir)) << dir;
}

TEST(Isolated, OwnsItsNamespacesLoopbackAndTheRpcSocketName)
{
    // The launcher forks an init, process 1 of the new PID namespace, and that init forks this
    // program.
    EXPECT_EQ(::getppid(), 1) << "the launcher's init should be our parent";
    char host[64] = {};
    // gethostname() need not terminate a name it cuts short; the spare zero byte at the end keeps
    // the array a string.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_STREQ(host, "zuisolate");

    const int rpc = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which makes this an abstract name with no file behind it.
    // Such names belong to the network namespace, so the bind works even while a process on the
    // host holds the same one.
    std::memcpy(addr.sun_path + 1, "zukronrpc", 9);
    EXPECT_EQ(::bind(rpc, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    ::close(rpc);

    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loop{};
    loop.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname() writes it back into loop for
    // connect() to use.
    loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&loop), sizeof loop), 0) << errno;
    // A queue of one lets connect() finish although nothing calls accept().
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t len = sizeof loop;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&loop), &len), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&loop), sizeof loop), 0) << errno;
    ::close(client);
    ::close(server);
}

TEST(Isolated, DevHasTheUsualNodesAndAPrivateLogSocket)
{
    struct stat st {};
    ASSERT_EQ(::stat("/dev/log", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    for (const char* node : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
        ASSERT_EQ(::stat(node, &st), 0) << node;
        // The launcher binds a host node over an empty regular file, so the file type tells a
        // bound node from a bare placeholder.
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << node;
    }
    std::ofstream("/dev/null") << "gone";
    // Starts as 1 so that a read which delivers nothing cannot pass for a zero byte.
    char byte = 1;
    std::ifstream("/dev/zero").read(&byte, 1);
    EXPECT_EQ(byte, 0);
    std::ofstream("/dev/shm/zuisolate-test") << "x";
    EXPECT_TRUE(std::ifstream("/dev/shm/zuisolate-test").good());
    // lstat() looks at the link itself; stat() would follow it and S_ISLNK could not hold.
    EXPECT_EQ(::lstat("/dev/fd", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Isolated, SyslogMessagesArriveInTheSinkOneRawLineEach)
{
    const std::string marker = "sink marker " + std::to_string(::getpid());
    ::openlog("zuisolate_test", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_INFO, "%s", marker.c_str());
    ::syslog(LOG_ERR, "two\nlines %s", marker.c_str());
    ::closelog();

    const zutest::SyslogSink sink;
    // The launcher turns the inner line feed into a space. It appends datagrams in the order they
    // arrive, so once the second message is there the first is too.
    ASSERT_TRUE(sink.waitFor("two lines " + marker));
    const auto lines = sink.lines();
    // The exact count holds only while nothing else has logged in this launcher run; the barrier
    // test below would add its 500 lines to the same sink if it ran first.
    ASSERT_EQ(lines.size(), 2u);
    // LOG_DAEMON | LOG_INFO is 30; LOG_DAEMON | LOG_ERR is 27.
    EXPECT_EQ(lines[0].rfind("<30>", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("zuisolate_test[" + std::to_string(::getpid()) + "]: " + marker),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("<27>", 0), 0u) << lines[1];
    // A text that never comes costs the whole timeout, hence a short one.
    EXPECT_FALSE(sink.waitFor("never logged", std::chrono::milliseconds(50)));
}

// What a process sent before it ended is in the sink once sync() returns,
// however far the launcher is behind; the barrier's own marker never shows.
TEST(Isolated, SinkBarrierHoldsEverythingAnEndedProcessSent)
{
    constexpr int kLines = 500;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::openlog("zuisolate_barrier", LOG_PID, LOG_DAEMON);
        for (int i = 0; i < kLines; ++i)
            ::syslog(LOG_INFO, "barrier line %d", i);
        ::_exit(0);
    }
    int status = 0;
    // Once the child has ended, its datagrams have been handed to /dev/log ahead of the marker
    // that sync() sends next.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const zutest::SyslogSink sink;
    ASSERT_TRUE(sink.sync());
    int seen = 0;
    for (const auto& line : sink.lines()) {
        EXPECT_EQ(line.find("zutest-sink-barrier"), std::string::npos) << line;
        seen += line.find("barrier line ") != std::string::npos;
    }
    EXPECT_EQ(seen, kLines);
}

TEST(Isolated, ProductDirectoriesResolveUnderTheRootThroughTheRelocationStandIn)
{
    const std::string standIn = std::string(ZUISOLATE_RELOC_DIR) + "/libzurelocations.so.0";
    struct stat st {};
    ZUTEST_REQUIRE(::stat(standIn.c_str(), &st) == 0,
                   "the relocation stand-in is not built in this tree (" << standIn << ")");
    // Found by name, through the search path the launcher set, as the product finds it.
    void* lib = ::dlopen("libzurelocations.so.0", RTLD_NOW);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using Relocate = int (*)(const char*, char*, size_t);
    const auto relocate = reinterpret_cast<Relocate>(::dlsym(lib, "get_relocated_dir"));
    ASSERT_NE(relocate, nullptr);
    const std::pair<const char*, const char*> cases[] = {{"bindir", "/usr/bin"},
                                                         {"multiarchlibdir", "/usr/lib/x86_64-linux-gnu"},
                                                         {"runstatedir", "/var/run"},
                                                         {"sysconfdir", "/etc"},
                                                         {"sharedstatedir", "/var/lib"}};
    for (const auto& c : cases) {
        char buf[255] = {};
        EXPECT_EQ(relocate(c.first, buf, sizeof buf), 1) << c.first;
        // For "bindir" the expected text is "/tmp/zuroot/usr/bin".
        EXPECT_EQ(std::string(buf), zutest::productRoot() + c.second) << c.first;
        EXPECT_TRUE(isDir(buf)) << buf;
    }
    ::dlclose(lib);
}

TEST(Isolated, FixedHostFoldersHaveAPrivateLayer)
{
    // A colon at both ends lets a whole entry be matched: "/etc:/opt" becomes ":/etc:/opt:", and
    // an empty list becomes "::".
    const std::string overlays = std::string(":") + std::getenv("ZUISOLATE_OVERLAYS") + ":";
    ZUTEST_REQUIRE(overlays.find(":/etc:") != std::string::npos,
                   "no private layer over /etc here: " << overlays);
    std::ofstream("/etc/zuisolate-layer-test") << "inside only";
    EXPECT_TRUE(std::ifstream("/etc/zuisolate-layer-test").good());
}

} // namespace
