// Reading whole files and the maker's shared-directory file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform_support.h"
#include "zuerr/details.h"
#include "zuerr/status.h"
#include "zuhtl/ByteBuffer.h"
#include "zusysq/zusysq.h"
#include "zutest/isolation.h"

using platformtest::detailsOf;
using platformtest::scratchDir;
using platformtest::writeFile;

namespace {

// Four contents go through one path, rewritten each round, with a fresh status and buffer, so no
// round leans on what an earlier one left.
TEST(ReadWholeFile, ContentFollowedByNul)
{
    std::string dir = scratchDir();
    const std::string contents[] = {std::string(), std::string("x"), std::string("a\0b\n", 4),
                                    std::string(5000, 'z')};
    for (const std::string& content : contents) {
        writeFile(dir + "/file", content);
        zuerr::ScopedStatus status;
        zuhtl::ByteBuffer buffer;
        zusysq::readWholeFile((dir + "/file").c_str(), &buffer, status);
        EXPECT_EQ((*status).code, 0);
        // Stops the test on a mismatch, since the checks below read content.size() + 1 bytes. For
        // the 4-byte content the size must be 5, with the added NUL at index 4.
        ASSERT_EQ(buffer.size(), content.size() + 1);
        EXPECT_EQ(std::string(buffer.data(), content.size()), content);
        EXPECT_EQ(buffer.data()[content.size()], '\0');
    }
}

TEST(ReadWholeFile, ReplacesAnEarlierLongerContent)
{
    std::string dir = scratchDir();
    zuerr::ScopedStatus status;
    zuhtl::ByteBuffer buffer;
    writeFile(dir + "/long", "0123456789");
    zusysq::readWholeFile((dir + "/long").c_str(), &buffer, status);
    writeFile(dir + "/short", "ab");
    // Buffer and status carry over from the first call. That call left 10 bytes and a NUL, so the
    // size has to fall from 11 to 3, with nothing appended and no old tail.
    zusysq::readWholeFile((dir + "/short").c_str(), &buffer, status);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("ab\0", 3));
}

TEST(ReadWholeFile, MissingFileGivesResourceNotFound)
{
    std::string path = scratchDir() + "/missing.dir";
    zuerr::ScopedStatus status;
    zuhtl::ByteBuffer buffer;
    zusysq::readWholeFile(path.c_str(), &buffer, status);
    EXPECT_EQ((*status).code, -52006);
    EXPECT_EQ(detailsOf(*status),
              "{\"error_constant\":\"zuapalerr_resourceNotFound\","
              "\"file\":\"zusysq/stdpath_util.cpp\",\"line\":224,\"component\":\"zukron_engine\","
              "\"internal_error\":{\"api\":\"errno\",\"code\":2,\"string\":\"No such file or directory\"},"
              "\"zusysq_debug\":{\"desc\":\"error opening file\",\"filename\":\"" +
                  path + "\"}}");
    // Not even the closing NUL is stored when the open fails: size 0 means nothing was read, while
    // an empty file gives size 1.
    EXPECT_EQ(buffer.size(), 0u);
}

// Runs call on another thread and waits for it to end. A reader that opens a
// FIFO without a writer waits for one for ever: after a generous time-out the
// test fails and lets the reader go by opening the FIFO's writing end.
template <typename F>
void expectPromptReturn(const std::string& fifo, F call)
{
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread reader([&] {
        call();
        done.set_value();
    });
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader is blocked on " << fifo;
        // With O_NONBLOCK this open fails instead of blocking when no reader has the FIFO open. If
        // one is waiting, it succeeds and frees the reader, which meets end of file after the
        // close.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    // Needed on both paths: the thread uses call and done from this frame, and destroying a
    // std::thread that is still joinable ends the program.
    reader.join();
}

// A scratch folder holding a FIFO (without a writer) and a bound socket, and
// the kinds of file that stand at each path of the table.
struct SpecialFiles {
    SpecialFiles()
    {
        fifo = dir + "/fifo";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The scratch folder's name may be too long for a socket address.
        dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        // Reaches the folder through its open descriptor: with dirFd 7 the path is
        // "/proc/self/fd/7/socket", 22 characters however long the folder's name is. It resolves
        // only while dirFd stays open.
        std::string socketPath = "/proc/self/fd/" + std::to_string(dirFd) + "/socket";
        listening = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        kinds = {
            {dir, "directory"}, {fifo, "FIFO"}, {"/dev/null", "character device"}, {socketPath, "socket"}};
    }
    ~SpecialFiles()
    {
        close(listening);
        close(dirFd);
    }
    std::string dir = scratchDir();
    std::string fifo;
    int dirFd = -1;
    int listening = -1;
    std::vector<std::pair<std::string, std::string>> kinds;
};

TEST(ReadWholeFile, AnythingButARegularFileIsRefusedAtOnce)
{
    SpecialFiles files;
    for (const auto& [path, kind] : files.kinds) {
        SCOPED_TRACE(path);
        zuerr::ScopedStatus status;
        zuhtl::ByteBuffer buffer;
        expectPromptReturn(files.fifo, [&] { zusysq::readWholeFile(path.c_str(), &buffer, status); });
        EXPECT_EQ((*status).code, -52006);
        // There is no internal_error part here, unlike for a missing file: the details name the
        // kind of file found and no errno.
        EXPECT_EQ(detailsOf(*status),
                  "{\"error_constant\":\"zuapalerr_resourceNotFound\","
                  "\"file\":\"zusysq/stdpath_util.cpp\",\"line\":224,\"component\":\"zukron_engine\","
                  "\"zusysq_debug\":{\"desc\":\"not a regular file\",\"fileType\":\"" +
                      kind + "\",\"filename\":\"" + path + "\"}}");
        EXPECT_EQ(buffer.size(), 0u);
    }
}

TEST(ReadWholeFile, ShortReadGivesOsFault)
{
    // Kernel attribute files claim a page of size and deliver a few bytes.
    const char path[] = "/sys/devices/system/cpu/online";
    FILE* probe = std::fopen(path, "rb");
    ZUTEST_REQUIRE(probe, path << " is not readable here, so no file gives a short read");
    std::fseek(probe, 0, SEEK_END);
    long claimed = std::ftell(probe);
    std::fclose(probe);
    // A short read needs a claim above the real content. A CPU list such as "0-7" with its newline
    // holds 4 bytes, so a claim over 64 leaves a gap.
    ZUTEST_REQUIRE(claimed > 64, path << " does not claim more than it holds here (" << claimed << ")");

    zuerr::ScopedStatus status;
    zuhtl::ByteBuffer buffer;
    zusysq::readWholeFile(path, &buffer, status);
    EXPECT_EQ((*status).code, -52008);
    std::string details = detailsOf(*status);
    // With position 0, rfind matches only at the very start. The compared text stops before the
    // errno value, which this test leaves open.
    EXPECT_EQ(details.rfind("{\"error_constant\":\"zuapalerr_osFault\","
                            "\"file\":\"zusysq/stdpath_util.cpp\",\"line\":249,"
                            "\"component\":\"zukron_engine\",\"internal_error\":{\"api\":\"errno\",",
                            0),
              0u)
        << details;
    EXPECT_NE(details.find("\"zusysq_debug\":{\"desc\":\"didn't read full content of file\","
                           "\"fileSize\":" +
                           std::to_string(claimed) + ",\"fread_return\":"),
              std::string::npos)
        << details;
    EXPECT_NE(details.find(std::string("\"filename\":\"") + path + "\"}}"), std::string::npos);
    // The buffer keeps the claimed size, not the count read: a claim of 4096 gives 4097. A
    // mismatch stops the test before claimed is used as an index.
    ASSERT_EQ(buffer.size(), static_cast<size_t>(claimed) + 1);
    EXPECT_EQ(buffer.data()[claimed], '\0');
    EXPECT_EQ(buffer.data()[std::strlen(buffer.data())], '\0');
}

TEST(ReadWholeFile, StatusHoldingAnErrorReadsNothing)
{
    std::string dir = scratchDir();
    writeFile(dir + "/file", "abc");
    zuerr::ScopedStatus status;
    setCode(status, -1);
    zuhtl::ByteBuffer buffer;
    // With -1 already set the call must leave both buffer and status as they were; a status of 0
    // would give size 4 for "abc".
    zusysq::readWholeFile((dir + "/file").c_str(), &buffer, status);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ((*status).code, -1);
}

TEST(TrimPath, Table)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Blanks go from both ends, NULs and slashes only from the end, even when mixed: "x/ /" loses
    // a slash, a space and a slash. Inner blanks stay, and a lone "/" becomes empty.
    const Case cases[] = {
        {"/opt/share/\n", "/opt/share"},
        {"   ", ""},
        {"/", ""},
        {"", ""},
        {"  /opt/x  \t\r\n", "/opt/x"},
        {std::string("/opt/s\0\0\n", 9), "/opt/s"},
        {std::string("/a\0/b", 5), std::string("/a\0/b", 5)}, // only the end is trimmed of NULs
        {"\t /a b/ \n", "/a b"},
        {"opt//", "opt"},
        {"x/ /", "x"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        zusysq::trimPath(&text);
        EXPECT_EQ(text, c.out) << "from \"" << c.in << "\"";
    }
}

TEST(ReadSharedDir, FileContentTrimmedOrDefault)
{
    std::string dir = scratchDir();
    struct Case {
        const char* name;
        const char* content; // null: no file
        const char* out;
    };
    // An empty or blank file counts as an answer and gives an empty path; the default appears only
    // when there is no file to read.
    const Case cases[] = {
        {"slash-newline", "/opt/share/\n", "/opt/share"},
        {"spaces", "    ", ""},
        {"plain", "/opt/s", "/opt/s"},
        {"empty", "", ""},
        {"missing", nullptr, "/usr/local/zuware/share"},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        if (c.content)
            writeFile(path, c.content);
        zuerr::ScopedStatus status;
        // No row expects this value, so a call that leaves out unassigned fails the comparison.
        std::string out = "before";
        zusysq::readSharedDirFile(path.c_str(), &out, status);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ((*status).code, 0) << "never an error: " << c.name;
        EXPECT_EQ((*status).json, nullptr) << c.name;
    }
    // Anything but a regular file in place of the file reads as unreadable,
    // at once: a FIFO without a writer does not hold the reader.
    SpecialFiles files;
    for (const auto& entry : files.kinds) {
        const std::string& path = entry.first;
        SCOPED_TRACE(path);
        zuerr::ScopedStatus status;
        std::string out;
        // For these same kinds readWholeFile reports -52006, whereas here the default is given and
        // the code stays 0.
        expectPromptReturn(files.fifo, [&] { zusysq::readSharedDirFile(path.c_str(), &out, status); });
        EXPECT_EQ(out, "/usr/local/zuware/share");
        EXPECT_EQ((*status).code, 0);
    }
}

TEST(ReadSharedDir, StatusHoldingAnErrorLeavesOutAlone)
{
    zuerr::ScopedStatus status;
    setCode(status, -5);
    std::string out = "untouched";
    // The call has to return before assigning out, so neither a file's content nor the default may
    // show, and the earlier code is kept.
    zusysq::readSharedDir(&out, status);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ((*status).code, -5);
}

} // namespace
