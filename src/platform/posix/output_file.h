// The output file, written by a tool that runs as root on behalf of a user, in directories that
// other users may be able to write to.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace parentry {

class OutputFile;

/// Opens the output file at `path`. The directory is opened once and everything else happens
/// relative to it:
/// - no file there: a new one is made (mode 0666 less the umask);
/// - a regular file: it is replaced whole and atomically, keeping its permission bits and, where
///   the rights allow, its owner;
/// - a device, FIFO, socket or terminal: it is written through, never replaced;
/// - a symbolic link owned by root or by `trustedUser`: it is followed (so /dev/stdout works);
///   one owned by anybody else is replaced, never followed.
/// Null when the target cannot be written at all (a directory, a missing directory, no rights).
std::unique_ptr<OutputFile> openOutputFile(const std::string& path, uid_t trustedUser);

}  // namespace parentry
