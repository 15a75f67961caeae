// The end-to-end tests' main. As root, the tests run in a pid namespace of their own (and mount
// and network namespaces with it): the tool then sees only the processes and sockets the tests
// start, so neither its output nor its time depends on what else runs on the machine. ctest
// runs each test as a process of its own, so each test gets a namespace of its own. Without
// root, or without the namespaces, only the tests that need no tree run, and they run as they
// are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"
#include "testing/pid_namespace.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) return RUN_ALL_TESTS();
  // Root may still be refused namespaces (no CAP_SYS_ADMIN, as in many containers): the tests
  // that need them then skip, saying why, and the rest run as they are.
  std::string whyNot;
  int status = parentry::runInPidNamespace([] { return RUN_ALL_TESTS(); }, &whyNot);
  if (whyNot.empty()) return status;
  e2e::noteNoNamespaces(whyNot);
  return RUN_ALL_TESTS();
}
