#include "platform/linux/sockets/socket_facts.h"

namespace parentry {

int32_t bsdTcpState(uint32_t linuxState) {
  // Indexed by Linux's numbering: ESTABLISHED 1, SYN_SENT, SYN_RECV, FIN_WAIT1, FIN_WAIT2,
  // TIME_WAIT, CLOSE, CLOSE_WAIT, LAST_ACK, LISTEN, CLOSING, NEW_SYN_RECV 12.
  static constexpr int32_t kBsd[13] = {-1, 4, 2, 3, 6, 9, 10, 0, 5, 8, 1, 7, 3};
  return linuxState < 13 ? kBsd[linuxState] : -1;
}

}  // namespace parentry
