// Compiled into every program that links the desktop host (see CMakeLists.txt).
#if defined(__SANITIZE_ADDRESS__)
// GTK, WebKit and their libraries keep allocations for the life of the process by design; the leak check
// of sanitised builds looks only at the program's own code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libcairo.so\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libnotify.so\nleak:libgdk_pixbuf\nleak:libatk\nleak:libsoup-3.0.so\nleak:libepoxy.so\n"
         "leak:libX11.so\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libdrm\nleak:libmesa\nleak:libgallium\n";
}
#endif
