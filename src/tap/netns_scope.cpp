/*
 * Moves the calling thread into another network namespace and back. The descriptor of the starting
 * namespace doubles as the mark that a return is still owed: enter() stores it, leave() spends it,
 * and the destructor does nothing once it is gone. setns() moves one thread only, so both calls
 * belong on the same thread.
 */
#include "tap/netns_scope.hpp"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

namespace torvane::tap {

Result<NetnsScope> NetnsScope::enter(const std::string& path) {
  // Opened before setns(), since afterwards this path would name the target namespace.
  FileDescriptor home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home.valid()) {
    return Error{std::string("cannot open this thread's network namespace: ") +
                 std::strerror(errno)};
  }
  FileDescriptor target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!target.valid()) {
    const int error = errno;
    return Error{"no network namespace " + path + ": " + std::strerror(error) +
                 (error == ENOENT ? " (create it with `ip netns add`)" : "")};
  }
  if (::setns(target.get(), CLONE_NEWNET) != 0) {
    const int error = errno;
    return Error{"cannot enter network namespace " + path + ": " + std::strerror(error) +
                 (error == EPERM ? " (needs CAP_SYS_ADMIN)" : "") +
                 (error == EINVAL ? " (not a network namespace)" : "")};
  }
  return NetnsScope(std::move(home));
}

NetnsScope::~NetnsScope() { (void)leave(); }

Result<void> NetnsScope::leave() {
  if (!home_.valid()) return {};
  // Taken out of the member before the attempt, so a later leave() or the destructor does not try
  // again, even after a failure.
  const FileDescriptor home = std::move(home_);
  if (::setns(home.get(), CLONE_NEWNET) != 0) {
    return Error{std::string("cannot return to the first network namespace: ") +
                 std::strerror(errno)};
  }
  return {};
}

}  // namespace torvane::tap
