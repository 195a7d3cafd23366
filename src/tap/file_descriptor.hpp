/*
 * Owns one file descriptor and closes it on destruction, with -1 standing for none. Ownership can
 * be moved but not copied, so two owners never close the same descriptor.
 */
#pragma once

// A file descriptor closed when its owner goes away.

#include <unistd.h>

#include <utility>

namespace torvane::tap {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // The descriptor held before passes to `other`, whose destructor closes it.
    std::swap(fd_, other.fd_);
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace torvane::tap
