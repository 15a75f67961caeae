// A pid namespace of a test's own, so that the processes the tool sees are the ones the test
// started, whatever else runs on the machine.
#pragma once

#include <functional>
#include <string>

namespace parentry {

/// Runs `body` in a child that is pid 2 of new pid, mount and network namespaces (root only):
/// /proc shows the namespace's processes alone, /run is empty (the machine's services, systemd
/// above all, are not there unless the test makes them), the loopback interface is up, and
/// pid 1 reaps every orphan. The result of `body` is the child's exit status, and once it exits
/// every process left in the namespace is killed. Returns that status, or 1 when the namespaces
/// cannot be made (root without CAP_SYS_ADMIN, as in many containers, cannot make them): then
/// `body` has not run, and why is said in `*whyNot` when given, else on standard error.
int runInPidNamespace(const std::function<int()>& body, std::string* whyNot = nullptr);

}  // namespace parentry
