#include "platform/shared_library.h"

#include <dlfcn.h>

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  SharedLibrary library;
  library.soname_ = soname;
  // Never closed: handles and callbacks of the library may live until the program ends.
  library.handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_) {
    const char* why = dlerror();
    return fail_internal(std::string(soname) + " could not be loaded: " + (why ? why : "unknown error"));
  }
  return library;
}

void* SharedLibrary::symbol(const char* name) {
  dlerror();
  void* found = dlsym(handle_, name);
  if (!found && error_.empty()) error_ = soname_ + " has no function " + name;
  return found;
}
