/*
 * Answers socket questions from descriptor facts already in memory, the process-level calls
 * passing to a table that may be absent.
 */
#include "platform/linux/procfs/process_facts.h"

#include <algorithm>

namespace parentry {

bool DescriptorTable::hasSockets() const {
  return !registered.empty() ||
         std::any_of(fds.begin(), fds.end(), [](const FdFact& fd) { return fd.socketInode != 0; });
}

uint64_t DescriptorTable::socketInodeOf(int32_t fd) const {
  // Needs `fds` ascending; with 3, 5, 9, a search for 7 stops at 9, so the number is compared
  // again.
  auto entry = std::lower_bound(fds.begin(), fds.end(), fd,
                                [](const FdFact& a, int32_t b) { return a.fd < b; });
  return entry != fds.end() && entry->fd == fd ? entry->socketInode : 0;
}

// A null table gives false, so unread descriptors look like no sockets.
bool ProcessFacts::hasSockets() const { return descriptors && descriptors->hasSockets(); }

uint64_t ProcessFacts::socketInodeOf(int32_t fd) const {
  return descriptors ? descriptors->socketInodeOf(fd) : 0;
}

}  // namespace parentry
