#include "zutest/isolation.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace zutest {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool isolated() { return env("ZUISOLATE") == "1" && !env("ZUISOLATE_ROOT").empty(); }

bool inCi() {
  const std::string ci = env("CI");
  return !ci.empty() && ci != "0";
}

std::string isolationMessage() {
  std::string text =
      "this test needs the isolation launcher (private /tmp, sockets, product directories), "
      "but runs without it";
  const std::string why = env("ZUISOLATE_UNAVAILABLE");
  if (!why.empty()) return text + ": " + why;
  return text + ": run it through ctest (ISOLATED tests go through zuisolate) as root or "
                "where unprivileged user namespaces are allowed";
}

std::string productRoot() { return isolated() ? env("ZUISOLATE_ROOT") : std::string(); }

SyslogSink::SyslogSink() : path_(env("ZUISOLATE_SYSLOG")) {}

SyslogSink::SyslogSink(std::string path) : path_(std::move(path)) {}

std::vector<std::string> SyslogSink::lines() const {
  std::vector<std::string> out;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  // A line still being written has no line feed yet; it shows up next time.
  while (std::getline(in, line))
    if (!in.eof()) out.push_back(line);
  return out;
}

bool SyslogSink::waitFor(const std::string& substring, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : lines())
      if (line.find(substring) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zutest
