// The parent that the application-services process manager records for a process.
#pragma once

#include <cstdint>
#include <optional>

namespace parentry {

class Platform;

/// The entries of the process manager's information dictionary that the tool reads.
struct ProcessInformation {
  std::optional<int64_t> parentPSN;  ///< "ParentPSN": the parent's serial number, packed
};

/// The information dictionary of `pid`, or nothing when the process manager does not know it.
std::optional<ProcessInformation> infoForPID(Platform& platform, int32_t pid);

/// The pid of the process that launched `pid` through the process manager, 0 when there is none.
int32_t getSubmittedPid(Platform& platform, int32_t pid);

/// The serial number packed in a "ParentPSN" value: the upper 32 bits and the lower 32 bits,
/// taken bit for bit (the upper half is not sign-extended).
struct ProcessSerialNumber unpackPsn(int64_t packed);

}  // namespace parentry
