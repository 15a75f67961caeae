// A relay between a D-Bus peer that may be hostile (a user's own service manager, or anyone on
// the system bus) and the client library that speaks to it (libsystemd's sd-bus). The client
// gets one end of a socket pair; the relay holds the connection to the peer and passes on, from
// the peer, its authentication lines and then only whole messages of at most a bounded size, so
// that whatever the peer sends, the tool holds no more than that size and a read of it; a peer
// that sends a larger message, or more authentication text than a server says, is cut off.
// Descriptors that a peer passes never reach the client (which would close them on its thread:
// closing a socket set to linger blocks); the relay keeps them until it is destroyed.
#pragma once

#include <poll.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/descriptor.h"

namespace parentry {

/// The most bytes of one message the relay passes on. The answers it carries are a few hundred
/// bytes each; a manager's signals (a unit's changed properties) some kilobytes.
inline constexpr size_t kMostMessageBytes = 256 * 1024;

/// The length of the D-Bus message that `header` (its first 16 bytes at least) begins: the fixed
/// header, the header fields padded to 8, the body. Nothing when the bytes are no message's
/// start (neither byte order, or not protocol version 1).
std::optional<size_t> dbusMessageLength(std::string_view header);

/// Cuts the bytes a D-Bus server sends into what a client may be given: its authentication
/// lines up to the one that accepts the client ("OK ..."), then whole messages of at most
/// `most` bytes each.
class DbusFramer {
 public:
  explicit DbusFramer(size_t most = kMostMessageBytes) : most_(most) {}
  /// Takes `bytes` from the server. False once what it sent cannot be given to a client.
  bool take(std::string_view bytes);
  /// What may be given to the client now (taken off as it is given).
  std::string& ready() { return ready_; }
  const std::string& ready() const { return ready_; }
  /// Bytes taken that wait for the rest of their line or message.
  size_t held() const { return held_.size(); }

 private:
  bool authenticated_ = false;
  size_t most_;
  size_t authBytes_ = 0;
  std::string held_;
  std::string ready_;
};

/// The relay of one connection: `peer` (connected to the server, owned) and `inner` (the relay's
/// end of the pair whose other end the client has, owned). Non-blocking both.
class DbusRelay {
 public:
  DbusRelay(Descriptor peer, Descriptor inner, size_t most = kMostMessageBytes);
  ~DbusRelay();
  DbusRelay(const DbusRelay&) = delete;
  DbusRelay& operator=(const DbusRelay&) = delete;

  /// Moves what can be moved now, both ways. Returns the bytes moved; -1 once the peer's
  /// connection failed or closed (what it sent before is passed on first), or -2 once it sent
  /// what cannot be passed on.
  long pump();
  /// Adds what the relay waits for to `waits`.
  void waitFor(std::vector<pollfd>& waits) const;
  /// The descriptors the peer passed (kept until the relay goes).
  size_t passed() const { return passed_.size(); }

 private:
  long fromPeer();
  long toPeer();
  long toInner();

  Descriptor peer_;
  Descriptor inner_;
  DbusFramer framer_;
  std::string out_;  // from the client, to the peer
  std::vector<int> passed_;
  bool failed_ = false;
};

}  // namespace parentry
