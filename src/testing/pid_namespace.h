// A pid namespace of a test's own, so that the processes the tool sees are the ones the test
// started, whatever else runs on the machine.
#pragma once

#include <functional>

namespace parentry {

/// Runs `body` in a child that is pid 2 of new pid, mount and network namespaces (root only):
/// /proc shows the namespace's processes alone, /run is empty (the machine's services, systemd
/// above all, are not there unless the test makes them), the loopback interface is up, and
/// pid 1 reaps every orphan. The result of `body` is the child's exit status, and once it exits
/// every process left in the namespace is killed. Returns that status, or 1 (after a line on
/// standard error) when the namespaces cannot be made.
int runInPidNamespace(const std::function<int()>& body);

}  // namespace parentry
