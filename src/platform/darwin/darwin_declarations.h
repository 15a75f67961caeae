// Our own declarations of the macOS library calls the backend makes, written from their
// documented signatures, so that the backend compiles on any system; on macOS they are the
// system's own functions, elsewhere a simulation provides them.
#pragma once

#include <cstdint>

extern "C" {

// libproc
int proc_listallpids(void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);

}  // extern "C"
