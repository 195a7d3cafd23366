/*
 * Gives tests a folder tied to the lifetime of an object, and helpers that read and write whole
 * files in binary mode, so contents compare byte for byte.
 */
#pragma once

// A fresh folder under the test temporary directory, removed with everything in it at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace torvane::relay::testing {

class TempFolder {
 public:
  TempFolder() {
    // The process id keeps test processes apart and the counter keeps objects within one process
    // apart.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("relay_state_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // An earlier process with the same id may have left a folder of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { std::filesystem::remove_all(path_); }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text can be read back right
  // after the call.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace torvane::relay::testing
