/*
 * Creates a TAP interface by opening the TUN/TAP control device and attaching a named interface to
 * that descriptor. The two error helpers take errno as an argument, so building the text cannot
 * change the value they test, and add a likely remedy to the system's message. Each early return
 * closes the descriptor.
 */
#include "tap/tap_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "tap/interface_request.hpp"

namespace torvane::tap {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";

Error open_error(int error) {
  std::string text = std::string("cannot open ") + kTunPath + ": " + std::strerror(error);
  if (error == ENOENT || error == ENXIO || error == ENODEV) {
    text +=
        " (this kernel or container has no TUN/TAP device: load the tun module, or give the "
        "container /dev/net/tun)";
  } else if (error == EACCES || error == EPERM) {
    text += " (run as root, or with CAP_NET_ADMIN and access to the device)";
  }
  return Error{std::move(text)};
}

Error create_error(const std::string& name, int error) {
  std::string text = "cannot create TAP interface \"" + name + "\": " + std::strerror(error);
  if (error == EPERM || error == EACCES) {
    text += " (creating an interface needs CAP_NET_ADMIN: run as root or grant the capability)";
  } else if (error == EBUSY) {
    text += " (another process holds this interface open)";
  } else if (error == EINVAL) {
    text += " (an interface of that name exists and is not a TAP interface)";
  }
  return Error{std::move(text)};
}

}  // namespace

Result<TapDevice> TapDevice::create(const std::string& name) {
  auto request = make_tap_request(name);
  if (!request) return request.error();

  // Non-blocking, because the bridge reads until EAGAIN to learn that the device is drained.
  FileDescriptor fd(::open(kTunPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return open_error(errno);
  if (::ioctl(fd.get(), TUNSETIFF, &request.value()) != 0) return create_error(name, errno);

  // TUNSETIFF writes the final name back into the request: "tv%d" may come back as "tv0". The
  // length is bounded by the field's size.
  std::string given(request->ifr_name, ::strnlen(request->ifr_name, IFNAMSIZ));
  // Looked up in the calling thread's namespace, so this must run before the thread leaves the one
  // the interface was made in.
  const unsigned index = ::if_nametoindex(given.c_str());
  if (index == 0) {
    return Error{"TAP interface \"" + given + "\" has no index: " + std::strerror(errno)};
  }
  return TapDevice(std::move(fd), std::move(given), static_cast<int>(index));
}

}  // namespace torvane::tap
