// Texts that several parts of the tool produce and compare: the socket kinds and the labels of
// the sources of a process's parent.
#pragma once

#include <string_view>

namespace parentry {

inline constexpr std::string_view kSocketTcp = "TCP";
inline constexpr std::string_view kSocketUdp = "UDP";

inline constexpr std::string_view kSourceApplicationServices = "application_services";
inline constexpr std::string_view kSourceResponsiblePid = "responsible_pid";
inline constexpr std::string_view kSourceParentProcess = "parent_process";
inline constexpr std::string_view kSourceLaunchdXpc = "launchd_xpc";
inline constexpr std::string_view kSourceSystemdUnit = "systemd_unit";
/// No source names a process of the snapshot: the process hangs under pid 1, as the kernel
/// reparents an orphan (its parent ended, or lives outside the pid namespace).
inline constexpr std::string_view kSourceMissingParent = "missing_parent";
inline constexpr std::string_view kSourceNetwork = "Network";

/// What ends a line whose arguments were cut (ArgumentText): no argument shows as it, since a
/// bracket is quoted.
inline constexpr std::string_view kArgumentsCutMark = " [...]";

}  // namespace parentry
