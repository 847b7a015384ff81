// The application's icon: the product emblem at 32 x 32, stored in the program as raw RGBA.
#pragma once

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

// A new reference to the icon, or null when it cannot be built.
GdkPixbuf* app_icon_pixbuf();
// The icon written once as a PNG file for the tray (which takes a file), or empty when it cannot be.
std::string app_icon_file();
