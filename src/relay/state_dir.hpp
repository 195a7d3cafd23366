#pragma once

// The folder a relay keeps its state in across restarts (--state-dir): its certificate and key,
// and its leases. The files have fixed names, chosen here and never from outside input.
//
// A file is replaced atomically: written to a temporary file in the same folder, flushed to
// disk, then renamed over the old one, and the folder flushed too. A crash at any moment leaves
// the old file or the new one, never part of one. Files are readable by their owner only: the
// key is secret, and the leases say which machines use the relay.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace torvane::relay {

enum class StateFile { certificate, private_key, leases };

class StateDir {
 public:
  // Creates the folder (mode 0700, parents as needed) when missing; an error when that fails,
  // when the path is not a folder, or when no file can be written in it.
  static Result<StateDir> open(const std::filesystem::path& given);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path path_of(StateFile file) const;

  // The file's content; empty when there is no such file; an error when it cannot be read.
  Result<std::optional<std::string>> read(StateFile file) const;
  Result<void> write(StateFile file, std::string_view content) const;
  // Renames the file to "<name>.bad-<UTC time>" and returns the new path: for a file that
  // does not parse, kept for whoever wants to know what went wrong.
  Result<std::filesystem::path> keep_aside(StateFile file,
                                           std::chrono::system_clock::time_point now) const;

 private:
  explicit StateDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace torvane::relay
