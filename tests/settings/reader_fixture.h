// Scratch folders and fixture files for the settings tests: each test gets its
// own folder under the build tree, and fixtures are copied there with "@DIR@"
// replaced by that folder.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "zutest/scratch.h"

namespace settingstest {

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The running test's folder (zutest/scratch.h).
inline std::string scratchDir() { return zutest::scratchDir(SETTINGS_SCRATCH_DIR); }

// The fixture's text with "@DIR@" replaced by dir, written to dir/name.
inline std::string installFixture(const std::string& dir, const std::string& name)
{
    std::string text = readText(std::string(SETTINGS_FIXTURE_DIR) + "/" + name);
    std::string path = dir + "/" + name;
    writeText(path, replaceAll(text, "@DIR@", dir));
    return path;
}

// Runs call on another thread and waits for it to end. A reader that opens a
// FIFO without a writer waits for one for ever: after a generous time-out the
// test fails and lets the reader go by opening the FIFO's writing end.
template <typename F>
inline void expectPromptReturn(const std::string& fifo, F call)
{
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread reader([&] {
        call();
        done.set_value();
    });
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader is blocked on " << fifo;
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    reader.join();
}

} // namespace settingstest
