#pragma once

namespace parentry {

/// The program's version number, printed by "--version".
inline constexpr double version = 0.7;

}  // namespace parentry
