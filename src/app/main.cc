/*
 * Copies the arguments into strings, makes the system platform and returns runParentry's result as
 * the exit status.
 */
#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  std::unique_ptr<parentry::Platform> platform = parentry::makeSystemPlatform();
  return parentry::runParentry(arguments, *platform);
}
