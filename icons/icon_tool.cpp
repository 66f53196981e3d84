// Build-time helper for the icons, over GdkPixbuf:
//   icon_tool rgba <in.png> <out>   the picture's straight RGBA bytes, row by row
//   icon_tool ico <in.png> <out>    the picture as a Windows icon
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "rgba") != 0 && std::strcmp(argv[1], "ico") != 0)) {
    std::fprintf(stderr, "usage: icon_tool rgba|ico <in.png> <out>\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(argv[2], &error);
  if (!picture) {
    std::fprintf(stderr, "icon_tool: %s\n", error->message);
    return 1;
  }
  int status = 0;
  if (std::strcmp(argv[1], "ico") == 0) {
    if (!gdk_pixbuf_save(picture, argv[3], "ico", &error, nullptr)) {
      std::fprintf(stderr, "icon_tool: %s\n", error->message);
      status = 1;
    }
  } else if (gdk_pixbuf_get_n_channels(picture) != 4 || gdk_pixbuf_get_bits_per_sample(picture) != 8) {
    std::fprintf(stderr, "icon_tool: %s is not 8-bit RGBA\n", argv[2]);
    status = 1;
  } else {
    // GdkPixbuf keeps straight (not premultiplied) alpha; rows may be padded.
    std::ofstream out(argv[3], std::ios::binary);
    const int width = gdk_pixbuf_get_width(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
      out.write(reinterpret_cast<const char*>(pixels + y * gdk_pixbuf_get_rowstride(picture)), width * 4);
    if (!out) status = 1;
  }
  g_object_unref(picture);
  return status;
}
