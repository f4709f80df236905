/*
 * Gives a test its own temporary directory, made by the constructor and deleted with its contents
 * by the destructor. The file methods all resolve their names through Path.
 */
#include "tests/support/scratch_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarsel::testsupport {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "tarsel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::Path(std::string_view relative) const {
  // Joining an absolute path would discard path_; relative_path turns "/a/b" into "a/b" first.
  return (fs::path(path_) / fs::path(relative).relative_path()).string();
}

std::string ScratchDir::Write(std::string_view relative, std::string_view content) const {
  fs::path p = Path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

std::string ScratchDir::Read(std::string_view relative) const {
  // A file that can't be opened reads as "".
  std::ifstream in(Path(relative), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ScratchDir::Exists(std::string_view relative) const {
  std::error_code ec;
  return fs::exists(Path(relative), ec);
}

}  // namespace tarsel::testsupport
