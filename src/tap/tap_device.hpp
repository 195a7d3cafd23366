#pragma once

// A Linux TAP interface held open: the kernel hands each Ethernet frame the interface sends to
// read(), and takes each write() as a frame the interface receives. The interface exists while
// the descriptor is open and disappears with it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tap/file_descriptor.hpp"
#include "util/result.hpp"

namespace torvane::tap {

class TapDevice {
 public:
  // Creates the interface in the calling thread's network namespace. `name` may hold %d. The
  // errors say what is missing: /dev/net/tun, the right to create interfaces, a free name.
  static Result<TapDevice> create(const std::string& name);

  // The name the kernel gave, with any %d filled in.
  const std::string& name() const { return name_; }
  // The interface index in the namespace it was created in.
  int index() const { return index_; }
  // Non-blocking: wait for POLLIN on it.
  int fd() const { return fd_.get(); }

 private:
  TapDevice(FileDescriptor fd, std::string name, int index)
      : fd_(std::move(fd)), name_(std::move(name)), index_(index) {}

  FileDescriptor fd_;
  std::string name_;
  int index_;
};

}  // namespace torvane::tap
