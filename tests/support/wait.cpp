/*
 * Lets tests wait for a condition by polling and see what the threads of their own process are
 * doing. The thread queries read /proc/self/task, so they take kernel thread ids as threadId() and
 * threads() return them. Each answer is a snapshot that may be out of date at once, so it suits
 * repeated checks through waitUntil().
 */
#include "zutest/wait.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zutest {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        // The condition is tried once more after the deadline, in case it came true since the last
        // check.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {
std::string taskFile(pid_t tid, const char* name)
{
    return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}
} // namespace

std::vector<pid_t> threads()
{
    std::vector<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return ids;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
    return ids;
}

bool threadWaiting(pid_t tid)
{
    std::ifstream in(taskFile(tid, "stat"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    // A thread that has ended has no stat file, so the text is empty.
    if (close == std::string::npos || close + 2 >= stat.size())
        return true; // gone
    // In "12 (a b) S" the state is two characters after the last parenthesis; everything but R
    // counts as waiting.
    return stat[close + 2] != 'R';
}

long sleepingIn(pid_t tid)
{
    // "running", or "<number> <arguments...>" of the call it sleeps in.
    std::ifstream in(taskFile(tid, "syscall"));
    long number = -1;
    // The word "running" does not parse as a number, nor does an unreadable file, so both give -1.
    if (!(in >> number))
        return -1;
    return number;
}

} // namespace zutest
