#include "platform/posix/extended_attributes.h"

#if defined(__APPLE__)
#include <copyfile.h>
#else
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#endif

namespace parentry {

#if defined(__APPLE__)

// The access control list of macOS is no extended attribute; copyfile carries both.
void copyExtendedAttributes(int from, int to) {
  (void)::fcopyfile(from, to, nullptr, COPYFILE_ACL | COPYFILE_XATTR);
}

#else

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kCapability = "security.capability";

/// Asks for the size, then fills: `call(buffer, size)` as flistxattr and fgetxattr answer.
/// Nothing when the call fails; it is asked again when the value grows in between.
template <class Call>
std::optional<std::string> sized(Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t got = call(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void copyExtendedAttributes(int from, int to) {
  std::optional<std::string> names =
      sized([&](char* buffer, size_t size) { return ::flistxattr(from, buffer, size); });
  if (!names) return;
  bool hasAccessList = false;
  const std::string& list = *names;  // names, each ended by a NUL
  for (const char* name = list.c_str(); name < list.c_str() + list.size();
       name += std::strlen(name) + 1) {
    if (std::strcmp(name, kCapability) == 0) continue;
    hasAccessList = hasAccessList || std::strcmp(name, kAccessList) == 0;
    std::optional<std::string> value =
        sized([&](char* buffer, size_t size) { return ::fgetxattr(from, name, buffer, size); });
    if (!value) continue;
    const std::string& bytes = *value;
    (void)::fsetxattr(to, name, bytes.data(), bytes.size(), 0);
  }
  if (!hasAccessList) (void)::fremovexattr(to, kAccessList);
}

#endif

}  // namespace parentry
