// What systemd says of the units that processes run in: each unit's file, asked of the system's
// manager over the system bus and of a user's own manager over its private socket, through
// libsystemd's sd-bus. libsystemd is loaded only when systemd runs the machine: elsewhere the
// tool neither loads it nor connects anywhere.
#pragma once

#include <chrono>
#include <vector>

#include "platform/service_unit.h"

namespace parentry {

/// How long all the questions of one run may take together. A manager answers a unit's two
/// questions in well under a millisecond, and all of a machine's units are asked at once: half
/// a second leaves a busy manager hundreds of times what it needs, while a bus that never
/// answers delays a run (of some tens of milliseconds) by no more than that.
inline constexpr std::chrono::milliseconds kUnitFileBudget{500};

/// Whether systemd runs this machine: its runtime directory /run/systemd/system exists (the
/// test of sd_booted(3)). Containers and other init systems have none.
bool systemdRunning();

/// Sets the `file` of each of `units` (distinct units; their files are not set yet) to what its
/// manager names as its FragmentPath: the system's manager for a unit without `user`, over the
/// system bus (DBUS_SYSTEM_BUS_ADDRESS, unless the tool runs set-user-id); the user's own
/// manager over /run/user/UID/systemd/private otherwise. Every unit is asked at once, over one
/// connection per manager (GetUnit, then the unit's FragmentPath), and the replies are taken as
/// they come until `budget` has passed. A unit gets no file when its manager names none (a
/// transient unit, a scope, a slice), does not know it, cannot be reached, goes away, or has
/// not answered in time, and when the answer is no absolute path of at most 4096 bytes.
void askUnitFiles(std::vector<ServiceUnit>& units,
                  std::chrono::milliseconds budget = kUnitFileBudget);

}  // namespace parentry
