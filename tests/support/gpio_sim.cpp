/*
 * Keeps a GPIO board as a folder with one small text file per line, named by its offset, and an
 * "events" file with one change per row. Inputs are driven by writing the line files; levels and
 * events are read afresh from disk on every call.
 */
#include "tests/support/gpio_sim.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarsel::testsupport {

namespace fs = std::filesystem;

SimGpioBoard::SimGpioBoard() {
  std::string pattern = (fs::temp_directory_path() / "tarsel-gpio-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  dir_ = pattern;
}

SimGpioBoard::~SimGpioBoard() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SimGpioBoard::LinePath(int offset) const {
  return (fs::path(dir_) / std::to_string(offset)).string();
}

void SimGpioBoard::SetInput(int offset, int level) const {
  auto temp = LinePath(offset) + ".writing";
  {
    // The inner scope closes and flushes the file before the rename, so a reader sees the old
    // level or the new one, not an empty file.
    std::ofstream out(temp, std::ios::trunc);
    out << level << "\n";
  }
  fs::rename(temp, LinePath(offset));
}

void SimGpioBoard::ClearInput(int offset) const {
  std::error_code ec;
  fs::remove(LinePath(offset), ec);
}

std::optional<int> SimGpioBoard::Level(int offset) const {
  std::ifstream in(LinePath(offset));
  int level = 0;
  // A missing file and one without a number both give nullopt.
  if (!(in >> level)) return std::nullopt;
  return level;
}

std::vector<SimGpioBoard::Event> SimGpioBoard::Events(int offset) const {
  std::ifstream in(fs::path(dir_) / "events");
  std::vector<Event> events;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Event e;
    // A row holds time, offset and value, separated by whitespace.
    if (!(fields >> e.unix_ns >> e.offset >> e.value)) {
      ADD_FAILURE() << "malformed event line: " << line;
      continue;
    }
    if (offset < 0 || e.offset == offset) events.push_back(e);
  }
  return events;
}

std::vector<SimGpioBoard::Event> SimGpioBoard::WaitForEvents(
    int offset, size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The events are read before the clock is checked, so even a zero timeout looks once; after
    // the deadline the list may be shorter than `count`.
    auto events = Events(offset);
    if (events.size() >= count || std::chrono::steady_clock::now() > deadline) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarsel::testsupport
