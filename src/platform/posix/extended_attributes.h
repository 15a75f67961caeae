// The extended attributes of a file, carried over when the file is replaced by a new one.
#pragma once

namespace parentry {

/// Gives the file open as `to` the extended attributes of the file open as `from`, its access
/// control list among them: one that `from` lacks is taken from `to` too (a new file may have
/// inherited one from its directory). Each attribute that the file system or the rights refuse
/// is left out quietly. A capability to run with privileges is never carried over: it was
/// given to the old content, and the system itself drops it from a file that is written.
void copyExtendedAttributes(int from, int to);

}  // namespace parentry
