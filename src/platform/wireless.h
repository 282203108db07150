// Wireless interfaces and their network names over nl80211 (generic
// netlink, libnl). A source opens a session; a session lists interfaces and
// asks one interface for the SSID it is connected to. Tests put their own
// source in place of the host's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::wifi {

struct Interface {
  uint32_t index = 0;
  std::string name;
  bool connected = false;  // associated with a network
};

class Session {
 public:
  virtual ~Session() = default;
  // The wireless interfaces in the kernel's order; 0 or -errno.
  virtual int ListInterfaces(std::vector<Interface>* out) = 0;
  // The raw SSID bytes (at most 32) of the network the interface is
  // connected to, "" when none; 0 or -errno.
  virtual int QuerySsid(uint32_t index, std::string* ssid) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // A session, or nullptr with *error = -errno (no generic-netlink socket,
  // no nl80211 family).
  virtual std::unique_ptr<Session> Open(int* error) = 0;
};

// The host's nl80211.
Source& HostNl80211();

// libnl's error code as -errno (unknown codes give -EIO).
int ErrnoOfNlError(int nl_error);

}  // namespace platform::wifi
