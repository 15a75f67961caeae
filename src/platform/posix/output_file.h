// The output file, written by a tool that runs as root on behalf of a user, in directories that
// other users may be able to write to.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace parentry {

class OutputFile;

/// Opens the output file at `path`. The way there is walked one component at a time (see
/// path_walk.h), and everything after that happens relative to the directory it reached:
/// - no file there: a new one is made (mode 0666 less the umask);
/// - a regular file: it is replaced whole and atomically, keeping its permission bits, its
///   extended attributes and access control list where the file system allows, and, where the
///   rights allow, its owner;
/// - a device, FIFO, socket or terminal: it is written through, never replaced;
/// - a symbolic link owned by root or by `trustedUser`: it is followed (so /dev/stdout works);
///   one owned by anybody else is replaced, never followed. A link anywhere before the last
///   component is followed on the same terms, and one of anybody else's fails the write.
/// Null when the target cannot be written at all (a directory, a missing directory, no rights,
/// somebody else's link on the way, more links than the system follows).
/// Until the commit, a signal that ends the run (SIGHUP, SIGINT, SIGQUIT, SIGTERM) removes
/// the new file before the process ends. One output file at a time.
std::unique_ptr<OutputFile> openOutputFile(const std::string& path, uid_t trustedUser);

}  // namespace parentry
