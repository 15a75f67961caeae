#pragma once

#include <string>
#include <string_view>

namespace parentry {

/// Replaces the file at `path` by `text`: a temporary file is created exclusively in the
/// target's directory, written, flushed to disk and renamed over the target. Returns false on
/// any failure, and then leaves no temporary file behind and the target as it was.
bool writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace parentry
