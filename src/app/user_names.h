// The names of user ids as one run shows or matches them, each asked of the system once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace parentry {

/// How the name of a user id is asked: the name, or nothing.
using UserNameLookup = std::function<std::optional<std::string>(uint32_t uid)>;

/// The names that `lookup` (not owned; none: every name is unknown) gives, asked at most once
/// per id.
class UserNames {
 public:
  explicit UserNames(const UserNameLookup& lookup) : lookup_(lookup) {}

  /// The name of `uid`, or nothing; valid while this object lives.
  const std::optional<std::string>& of(uint32_t uid) {
    auto known = names_.find(uid);
    if (known == names_.end()) {
      known = names_.emplace(uid, lookup_ ? lookup_(uid) : std::nullopt).first;
    }
    return known->second;
  }

 private:
  const UserNameLookup& lookup_;
  std::unordered_map<uint32_t, std::optional<std::string>> names_;
};

}  // namespace parentry
