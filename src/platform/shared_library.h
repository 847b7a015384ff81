// A system library opened the first time it is needed instead of when the program starts.
//
// Every library a program links is loaded and relocated before main() runs, with the libraries it needs
// in turn, and each one makes every symbol lookup after it a little longer. A library used only by work
// that comes later (HTTP requests, the tray icon, desktop notifications) is opened here instead, by its
// soname through the system's search path as the dynamic linker would open it, and stays loaded.
#pragma once

#include <string>

#include "platform/result.h"

class SharedLibrary {
 public:
  // Opens `soname`; the error names the library and says why it could not be opened.
  static Result<SharedLibrary> open(const char* soname);

  // Sets `fn` to the function `name` of the library; false (with `error_text()` saying which) when the
  // library has no such function. Declared with the library's own header, `fn` keeps its exact type.
  template <typename Fn>
  bool resolve(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
    return fn != nullptr;
  }

  const std::string& error_text() const { return error_; }

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string soname_;
  std::string error_;
};
