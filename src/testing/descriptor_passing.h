// Descriptors sent over a local socket, for the tests and their helpers: sockets held by no
// descriptor of their sender (in flight), or passed to a peer that should not keep them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace parentry {

/// Sends `data` (at least a byte: a message of none carries no descriptor) and the descriptors
/// `fds` over the local socket `channel`, in one message; what sendmsg returns.
inline ssize_t sendWithDescriptors(int channel, std::string_view data, std::span<const int> fds) {
  iovec part{const_cast<char*>(data.data()), data.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  return ::sendmsg(channel, &message, 0);
}

}  // namespace parentry
