/*
 * Turns the kernel's numeric kcmp answer into a TableOrder; errors and differences without an
 * order both become kUnknown, at which groupByTable starts a new group.
 */
#include "platform/linux/procfs/descriptor_tables.h"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace parentry {

TableOrder compareTables(int32_t a, int32_t b) {
  switch (::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0)) {
    case 0:
      return TableOrder::kSame;
    case 1:
      return TableOrder::kBefore;
    case 2:
      return TableOrder::kAfter;
    default:  // 3: different, without an order; -1: an error
      return TableOrder::kUnknown;
  }
}

}  // namespace parentry
