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
///   rights allow, its owner. Its type and owner are judged on the file opened (without
///   blocking, whatever stands there by then). In a directory that others may write to and
///   only owners may rename in (a sticky /tmp), a file of anybody but `trustedUser` or the
///   directory's owner is not taken over: the write fails, as the kernel's protected_regular
///   rule would have it;
/// - a FIFO, device, socket or terminal: never opened (a FIFO could hold the run, or hand the
///   text to whoever reads it); the write fails;
/// - a symbolic link owned by root or by `trustedUser`: it is followed, also when it leads to a
///   name that does not exist yet (the file is made there); one owned by anybody else is
///   replaced, never followed. A link anywhere before the last component is followed on the
///   same terms, and one of anybody else's fails the write;
/// - a link of the process table that names one of the tool's own descriptors (/dev/stdout,
///   /dev/fd/N, a shell's ">(...)") open for writing: the text goes to a copy of that
///   descriptor, which is not opened again. Any other link there fails the write.
/// Null when the target cannot be written at all (a directory, a missing directory, no rights,
/// somebody else's link on the way, more links than the system follows).
/// Until the commit, a signal that ends the run (SIGHUP, SIGINT, SIGQUIT, SIGTERM) removes
/// the new file before the process ends. One output file at a time.
std::unique_ptr<OutputFile> openOutputFile(const std::string& path, uid_t trustedUser);

}  // namespace parentry
