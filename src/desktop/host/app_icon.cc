/*
 * Wraps the icon's embedded pixels as a pixbuf and, for the tray, writes that pixbuf to a PNG in
 * the user's runtime folder.
 */
#include "desktop/host/app_icon.h"

#include <filesystem>
#include <system_error>

#include "assets/app_identity.h"

extern "C" const guint8 corvane_icon_rgba[];
extern "C" const guint8 corvane_icon_rgba_end[];

namespace {
constexpr int kIconSize = 32;
}

GdkPixbuf* app_icon_pixbuf() {
  // 32 x 32 pixels of 4 bytes make 4096; with fewer bytes the pixbuf would read past the end.
  if (corvane_icon_rgba_end - corvane_icon_rgba != kIconSize * kIconSize * 4) return nullptr;
  // The bytes are static, so the pixbuf may point at them without a copy.
  return gdk_pixbuf_new_from_data(corvane_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                  kIconSize * 4, nullptr, nullptr);
}

std::string app_icon_file() {
  const char* runtime = g_get_user_runtime_dir();
  const std::filesystem::path dir = std::filesystem::path(runtime) / kAppIdentifier;
  std::error_code ec;
  // A failure is not tested here: without the folder the save below fails and the answer is empty.
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path file = dir / "tray-icon.png";
  GdkPixbuf* icon = app_icon_pixbuf();
  if (!icon) return {};
  const bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return saved ? file.string() : std::string();
}
