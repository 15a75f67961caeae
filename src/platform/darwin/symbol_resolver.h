// How the macOS backend finds the private routines and data it looks up at run time. The real
// resolver asks the dynamic linker; tests hand the backend their own.
#pragma once

namespace parentry {

class SymbolResolver {
 public:
  virtual ~SymbolResolver();
  /// dlopen(path, mode): a handle of the library, or null.
  virtual void* open(const char* path, int mode) = 0;
  /// dlsym(handle, name): the routine's or the data's address, or null. `handle` may be one of
  /// macOS's special handles: -1 (RTLD_NEXT: the libraries loaded after the tool) or -2
  /// (RTLD_DEFAULT: every library of the process).
  virtual void* symbol(void* handle, const char* name) = 0;
};

/// The dynamic linker itself (dlopen, dlsym).
class DynamicLinker : public SymbolResolver {
 public:
  void* open(const char* path, int mode) override;
  void* symbol(void* handle, const char* name) override;
};

}  // namespace parentry
