/*
 * Forwards both lookups unchanged to dlopen and dlsym, and defines the resolver interface's
 * virtual destructor.
 */
#include "platform/darwin/symbol_resolver.h"

#include <dlfcn.h>

namespace parentry {

SymbolResolver::~SymbolResolver() = default;

void* DynamicLinker::open(const char* path, int mode) { return ::dlopen(path, mode); }

void* DynamicLinker::symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace parentry
