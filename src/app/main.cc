#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  std::unique_ptr<parentry::Platform> platform = parentry::makeSystemPlatform();
  std::string out;
  int status = parentry::runParentry(arguments, *platform, out);

  // The whole output goes out in one piece before the process ends.
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<size_t>(written));
  }
  return status;
}
