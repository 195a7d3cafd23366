/*
 * Reads and writes the relay's state files with plain POSIX calls inside one folder.
 * StateDir::open() must succeed first: it makes the folder if needed and proves it writable by
 * sending a probe through write_replacing(), the same function that write() uses later. Failures
 * come back as an Error holding the path and the system's reason. The object keeps only the
 * folder's path, so each call opens and closes its own descriptors.
 */
#include "relay/state_dir.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace torvane::relay {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Written and removed by open() to learn whether the folder takes files.
constexpr const char* kWriteProbe = ".write-test";

// These strings are also the stems of the ".tmp" names in write_replacing() and the ".bad-" names
// in keep_aside(). The return after the switch is reached only by a value outside the enumeration.
const char* name_of(StateFile file) {
  switch (file) {
    case StateFile::certificate:
      return "cert.pem";
    case StateFile::private_key:
      return "key.pem";
    case StateFile::leases:
      return "leases.json";
  }
  return "unknown";
}

// Must run before any other call that can change errno.
std::string errno_text() { return std::strerror(errno); }

// Closes on every path.
class FileDescriptor {
 public:
  // Takes ownership of the descriptor. A negative value from a failed open is accepted: callers
  // test get(), and the destructor skips it.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for the error close() may report.
  bool close() {
    const int fd = fd_;
    // Forgotten before the call, even if closing fails: otherwise the destructor would close the
    // same number again, which by then may belong to another open file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// One write() may take fewer bytes than offered, so the loop goes on with the rest: if 6 of 10
// bytes are taken, the next call offers the last 4. Empty content succeeds without a call.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text()};
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the rename itself durable.
void sync_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported: the rename has already taken effect, and readers see the new
  // file.
  if (fd.get() >= 0) ::fsync(fd.get());
}

Result<void> write_replacing(const std::filesystem::path& folder, const std::string& name,
                             std::string_view content) {
  const auto target = folder / name;
  const auto temporary = folder / (name + ".tmp");
  // The argument is built before the body runs, so the unlink() cannot change the errno text being
  // reported.
  const auto failed = [&](const std::string& what) {
    ::unlink(temporary.c_str());
    return Error{"cannot write " + target.string() + ": " + what};
  };
  // O_TRUNC empties a leftover temporary file, and O_NOFOLLOW makes the open fail if that name is
  // a symbolic link.
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (fd.get() < 0) return failed(errno_text());
  // A temporary file left by a crash keeps its old mode through O_CREAT: set it again.
  if (::fchmod(fd.get(), kFileMode) != 0) return failed(errno_text());
  if (auto written = write_all(fd.get(), content); !written) return failed(written.error().text);
  // Must come before the rename: otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) return failed(errno_text());
  if (!fd.close()) return failed(errno_text());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return failed(errno_text());
  sync_folder(folder);
  return {};
}

}  // namespace

Result<StateDir> StateDir::open(const std::filesystem::path& given) {
  const std::string shown = given.string();
  // "dir/" names the same folder as "dir"; without the slash its parent is the parent.
  const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    if (path.has_parent_path() && !path.parent_path().empty()) {
      std::filesystem::create_directories(path.parent_path(), error);
      if (error) return Error{"cannot create state folder " + shown + ": " + error.message()};
    }
    // EEXIST is accepted because something else may create the path after the check above;
    // is_directory() below then decides whether it is a folder.
    if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return Error{"cannot create state folder " + shown + ": " + errno_text()};
    }
  }
  if (!std::filesystem::is_directory(path, error)) {
    return Error{"state folder " + shown + " is not a folder"};
  }
  StateDir dir(path);
  // Going through write_replacing() tries creating, flushing and renaming, so a folder that
  // refuses one of these steps is found at start and not at the first real write.
  if (auto probe = write_replacing(path, kWriteProbe, "probe\n"); !probe) {
    return Error{"state folder " + shown + " cannot be written: " + probe.error().text};
  }
  ::unlink((path / kWriteProbe).c_str());
  return dir;
}

std::filesystem::path StateDir::path_of(StateFile file) const { return path_ / name_of(file); }

Result<std::optional<std::string>> StateDir::read(StateFile file) const {
  const auto target = path_of(file);
  FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Only a missing file counts as empty. A symbolic link, refused by O_NOFOLLOW, is an error
    // like a denied permission.
    if (errno == ENOENT) return std::optional<std::string>{};
    return Error{"cannot read " + target.string() + ": " + errno_text()};
  }
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // Zero bytes means end of file; a short read does not, so the loop goes on until it sees zero.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot read " + target.string() + ": " + errno_text()};
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

Result<void> StateDir::write(StateFile file, std::string_view content) const {
  return write_replacing(path_, name_of(file), content);
}

Result<std::filesystem::path> StateDir::keep_aside(
    StateFile file, std::chrono::system_clock::time_point now) const {
  const auto from = path_of(file);
  const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
  const auto to = path_ / fmt::format("{}.bad-{:%Y%m%dT%H%M%SZ}", name_of(file), utc);
  // The new name is in the same folder, so nothing is copied, and the usual name is free for the
  // next write().
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error{"cannot rename " + from.string() + ": " + errno_text()};
  }
  return to;
}

}  // namespace torvane::relay
