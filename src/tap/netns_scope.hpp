#pragma once

// Running a piece of set-up inside another network namespace. An interface, and a netlink
// socket, belong to the namespace of the thread that creates them and keep working from anywhere
// afterwards; sockets opened after the thread has gone home belong to its first namespace.

#include <string>

#include "tap/file_descriptor.hpp"
#include "util/result.hpp"

namespace torvane::tap {

class NetnsScope {
 public:
  // Moves the calling thread into the namespace at `path`.
  static Result<NetnsScope> enter(const std::string& path);

  NetnsScope(NetnsScope&&) = default;
  NetnsScope& operator=(NetnsScope&&) = default;
  // Goes home if leave() was not called; a failure there cannot be reported, so call leave().
  ~NetnsScope();

  // Moves the thread back to the namespace it was in before enter().
  Result<void> leave();

 private:
  explicit NetnsScope(FileDescriptor home) : home_(std::move(home)) {}
  FileDescriptor home_;
};

}  // namespace torvane::tap
