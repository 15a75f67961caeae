// The unit files as systemd names them, asked through libsystemd's sd-bus, as systemctl asks:
// the system's manager over its private socket /run/systemd/private (a peer-to-peer connection
// that only root may open), the system bus only where that socket is missing or refuses, and a
// user's own manager over /run/user/UID/systemd/private once the socket and the process behind
// it are that user's. libsystemd is loaded only when systemd runs the machine: elsewhere the
// tool neither loads it nor connects anywhere. No connection takes a passed descriptor: a peer
// could pass one whose closing blocks (a socket set to linger), and libsystemd would close it.
#pragma once

#include <memory>

#include "platform/linux/systemd/unit_file_source.h"

namespace parentry {

/// Whether systemd runs this machine: its runtime directory /run/systemd/system exists (the
/// test of sd_booted(3)). Containers and other init systems have none.
bool systemdRunning();

/// The source of unit files where systemd runs the machine, and null where it does not.
std::shared_ptr<UnitFileSource> systemUnitFiles();

}  // namespace parentry
