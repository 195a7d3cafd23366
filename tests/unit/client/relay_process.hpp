#pragma once

// A real relay executable in a child process, as a user runs it: started with the arguments a
// test gives, known by the port and certificate hash of its first stdout line, stopped (killed
// outright, like a relay host that dies) by its pid. Its log goes nowhere.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

extern char** environ;

namespace torvane::testing_support {

class RelayProcess {
 public:
  // Waits up to `limit` for the relay's first line; a relay that cannot start is stopped and its
  // failure returned.
  static Result<RelayProcess> start(const std::string& executable,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error{"pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text{executable};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return Error{"cannot start " + executable};
    }
    RelayProcess relay(pid);
    const std::string line = read_line(out[0], limit);
    ::close(out[0]);
    relay.port_ = static_cast<std::uint16_t>(number_after(line, "\"port\":"));
    relay.cert_hash_ = string_after(line, "\"certHash\":\"");
    if (relay.port_ == 0 || relay.cert_hash_.empty()) {
      return Error{"the relay did not announce itself: \"" + line + "\""};
    }
    return relay;
  }

  RelayProcess(RelayProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        port_(other.port_),
        cert_hash_(std::move(other.cert_hash_)) {}
  RelayProcess& operator=(RelayProcess&&) = delete;
  ~RelayProcess() { kill(); }

  // SIGKILL, and the child reaped: nothing of it is left once this returns.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& cert_hash() const { return cert_hash_; }

 private:
  explicit RelayProcess(pid_t pid) : pid_(pid) {}

  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c = 0;
    while (line.size() < 4096) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      if (::read(fd, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  static long number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
  }

  static std::string string_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    const auto end = text.find('"', at + key.size());
    return end == std::string::npos ? std::string()
                                    : text.substr(at + key.size(), end - at - key.size());
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string cert_hash_;
};

}  // namespace torvane::testing_support
