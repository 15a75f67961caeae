// libFuzzer target: the socket lists the kernel writes (the text tables of /proc/net and the
// socket-diagnostics replies) are taken from any bytes, giving only sockets that fit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/sockets/socket_diag.h"
#include "platform/linux/sockets/socket_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace parentry;
  switch (data[0] % 2) {
    case 0: {
      SocketFacts facts;
      int32_t family = data[0] % 8 < 4 ? kDarwinAfInet : kDarwinAfInet6;
      auto kind = static_cast<TableKind>(data[0] / 8 % 3);
      parseSocketTable(text, family, kind, facts);
      for (const auto& [inode, fact] : facts) {
        if (inode == 0 || fact.family != family) __builtin_trap();
        if (kind == TableKind::kRaw && (fact.localPort != 0 || fact.remotePort != 0))
          __builtin_trap();
      }
      break;
    }
    default: {
      SocketFacts facts;
      (void)parseDiagReplies(text, data[0] & 4, facts);
      for (const auto& [inode, fact] : facts) {
        if (inode == 0 || (fact.family != kDarwinAfInet && fact.family != kDarwinAfInet6)) {
          __builtin_trap();
        }
      }
      break;
    }
  }
  return 0;
}
