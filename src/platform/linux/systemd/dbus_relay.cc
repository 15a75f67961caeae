#include "platform/linux/systemd/dbus_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace parentry {
namespace {

/// The most authentication text a server sends before it accepts a client: a few short lines.
constexpr size_t kMostAuthBytes = 4096;
/// The most descriptors a peer may pass before it is cut off (each is kept until the end).
constexpr size_t kMostPassed = 64;
constexpr size_t kChunk = 64 * 1024;

uint32_t word(std::string_view bytes, size_t at, bool little) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto byte = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + (little ? 3 - i : i)]));
    value = (value << 8) | byte;
  }
  return value;
}

/// Sends what `waiting` holds to the socket `fd`, as much as it takes without waiting, and takes
/// it off: the bytes sent, or -1 once the socket failed.
long sendWaiting(int fd, std::string& waiting) {
  long moved = 0;
  while (!waiting.empty()) {
    ssize_t sent = ::send(fd, waiting.data(), waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? moved : -1;
    waiting.erase(0, static_cast<size_t>(sent));
    moved += sent;
  }
  return moved;
}

}  // namespace

std::optional<size_t> dbusMessageLength(std::string_view header) {
  if (header.size() < 16 || (header[0] != 'l' && header[0] != 'B') || header[3] != 1) {
    return std::nullopt;
  }
  bool little = header[0] == 'l';
  uint64_t body = word(header, 4, little);
  uint64_t fields = word(header, 12, little);
  uint64_t length = 16 + (fields + 7) / 8 * 8 + body;
  return static_cast<size_t>(length);
}

bool DbusFramer::take(std::string_view bytes) {
  held_.append(bytes);
  for (;;) {
    if (!authenticated_) {
      size_t end = held_.find("\r\n");
      if (end == std::string::npos) return authBytes_ + held_.size() <= kMostAuthBytes;
      authBytes_ += end + 2;
      if (authBytes_ > kMostAuthBytes) return false;
      authenticated_ = held_.compare(0, 3, "OK ") == 0;
      ready_.append(held_, 0, end + 2);
      held_.erase(0, end + 2);
      continue;
    }
    if (held_.size() < 16) return true;
    std::optional<size_t> length = dbusMessageLength(held_);
    if (!length || *length > most_) return false;
    if (held_.size() < *length) return true;
    ready_.append(held_, 0, *length);
    held_.erase(0, *length);
  }
}

DbusRelay::DbusRelay(Descriptor peer, Descriptor inner, size_t most)
    : peer_(std::move(peer)), inner_(std::move(inner)), framer_(most) {}

DbusRelay::~DbusRelay() {
  for (int fd : passed_) ::close(fd);
}

long DbusRelay::pump() {
  if (failed_) return -1;
  long moved = 0;
  for (;;) {
    long out = toPeer();
    long in = out < 0 ? out : fromPeer();
    long given = toInner();
    if (out < 0 || in < 0 || given < 0) {
      failed_ = true;
      return in == -2 ? -2 : -1;
    }
    if (out + in + given == 0) return moved;
    moved += out + in + given;
  }
}

long DbusRelay::toPeer() {
  char chunk[4096];
  // What the client wrote, read only while it can be passed on.
  while (out_.size() < kMostMessageBytes) {
    ssize_t got = ::read(inner_.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out_.append(chunk, static_cast<size_t>(got));
  }
  return sendWaiting(peer_.get(), out_);
}

long DbusRelay::fromPeer() {
  // Nothing more is read while what was read waits for the client.
  if (framer_.ready().size() >= kMostMessageBytes) return 0;
  char chunk[kChunk];
  alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
  iovec data{chunk, sizeof chunk};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(peer_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      passed_.push_back(fd);
    }
  }
  if (got == 0 || passed_.size() > kMostPassed) return -1;  // closed, or passing too many
  return framer_.take(std::string_view(chunk, static_cast<size_t>(got))) ? got : -2;
}

long DbusRelay::toInner() { return sendWaiting(inner_.get(), framer_.ready()); }

void DbusRelay::waitFor(std::vector<pollfd>& waits) const {
  if (failed_) return;
  short peer = 0, inner = 0;
  if (framer_.held() + framer_.ready().size() < kMostMessageBytes) {
    peer |= POLLIN;
  }
  if (!out_.empty()) peer |= POLLOUT;
  if (out_.size() < kMostMessageBytes) inner |= POLLIN;
  if (!framer_.ready().empty()) inner |= POLLOUT;
  waits.push_back({peer_.get(), peer, 0});
  waits.push_back({inner_.get(), inner, 0});
}

}  // namespace parentry
