// An image board's posts in the real desktop window: the page, loaded from the
// app scheme, shows the board's pictures from the program's own server on
// 127.0.0.1, which relays them from the stand-in board with the headers that
// keep a relayed file from acting as a page of the program.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/fake_board.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

struct Colour {
  guint8 r, g, b;
};

// Pure colours that the page's own dark styles never draw.
constexpr Colour kRed{255, 0, 0};
constexpr Colour kGreen{0, 255, 0};
constexpr Colour kBlue{0, 0, 255};

// A PNG of one colour.
std::string png(Colour colour, int width, int height) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, (guint32{colour.r} << 24) | (guint32{colour.g} << 16) | (guint32{colour.b} << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(picture);
  return bytes;
}

// The whole screen, also saved under the build's test-output folder.
GdkPixbuf* screenshot(const std::string& name) {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  std::filesystem::create_directories(test_output_dir());
  if (picture) gdk_pixbuf_save(picture, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
  return picture;
}

// Pixels of the screen within a few steps of `colour`.
int pixels_of(GdkPixbuf* picture, Colour colour) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const auto near = [](int a, int b) { return std::abs(a - b) < 24; };
  int count = 0;
  for (int row = 0; row < gdk_pixbuf_get_height(picture); ++row)
    for (int column = 0; column < gdk_pixbuf_get_width(picture); ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      if (near(p[0], colour.r) && near(p[1], colour.g) && near(p[2], colour.b)) ++count;
    }
  return count;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string testid(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

}  // namespace

TEST(WindowFediverse, TheBrowseGridsPicturesShow) {
  FakeBoard board;
  Json posts = Json::array();
  const std::pair<int, Colour> pictures[] = {{1, kRed}, {2, kGreen}, {3, kBlue}};
  for (const auto& [id, colour] : pictures) {
    const auto name = std::to_string(id);
    board.add_file(name + "-thumb.png", png(colour, 150, 150));
    board.add_file(name + ".png", png(colour, 300, 300));
    board.script("/media/" + name + "-thumb.png", {{"file", name + "-thumb.png"}, {"content_type", "image/png"}});
    board.script("/media/" + name + ".png", {{"file", name + ".png"}, {"content_type", "image/png"}});
    posts.push_back({{"id", id},
                     {"tag_string", "colour"},
                     {"rating", "g"},
                     {"image_width", 300},
                     {"image_height", 300},
                     {"file_url", "/media/" + name + ".png"},
                     {"large_file_url", "/media/" + name + ".png"},
                     {"preview_file_url", "/media/" + name + "-thumb.png"}});
  }
  board.script("/posts.json", {{"json", posts}});

  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);

  // The board registered on this computer as a source on the local network.
  const ProgramApi api(program.port());
  const auto created = api.call("POST", "/api/online/sources",
                                {{"provider_family", "danbooru"},
                                 {"display_name", "Window board"},
                                 {"base_url", board.base_url()},
                                 {"allow_local_network", true}});
  ASSERT_TRUE(created.is_object() && created.contains("source_id")) << created.dump();
  const std::string source_id = created["source_id"];

  const auto click = [&](const std::string& selector) {
    return eventually([&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; },
                      60s);
  };
  ASSERT_TRUE(click("a[href=\"/settings\"]"));
  ASSERT_TRUE(click("a[href=\"/settings/fediverse\"]"));
  ASSERT_TRUE(click(testid("online-source-browse")));

  // Every tile's picture loaded at its own size.
  for (const auto& [id, colour] : pictures) {
    const auto selector = testid("online-tile") + "[data-post-id=\"" + std::to_string(id) + "\"] img";
    Json shown;
    EXPECT_TRUE(eventually(
        [&] {
          shown = page.run({{"kind", "image"}, {"selector", selector}}).value("value", Json());
          return shown.is_object() && shown.value("complete", false) && shown.value("width", 0) == 150;
        },
        60s))
        << selector << ": " << shown.dump() << "; the view: " << page.text(testid("online-browse")).dump();
  }
  // From the program's server on loopback, not from the board.
  const auto source = page.run({{"kind", "attribute"}, {"selector", testid("online-tile") + " img"}, {"name", "src"}})
                          .value("value", Json());
  const auto asset_url = "http://127.0.0.1:" + std::to_string(program.port()) + "/api/online/sources/" + source_id +
                         "/items/1/asset/thumbnail";
  EXPECT_EQ(source, asset_url);

  // The relayed answer says what it is and that it is no page.
  const auto head = lower(command_output({"curl", "-s", "--max-time", "30", "-D", "-", "-o", "/dev/null", asset_url}));
  EXPECT_NE(head.find("content-type: image/png"), std::string::npos) << head;
  EXPECT_NE(head.find("x-content-type-options: nosniff"), std::string::npos) << head;
  EXPECT_NE(head.find("content-security-policy: sandbox; default-src 'none'"), std::string::npos) << head;

  // And the window draws them.
  GdkPixbuf* picture = nullptr;
  const auto drawn = [&] {
    for (const auto& [id, colour] : pictures)
      if (pixels_of(picture, colour) < 100 * 100) return false;
    return true;
  };
  EXPECT_TRUE(eventually(
      [&] {
        if (picture) g_object_unref(picture);
        picture = screenshot("window-fediverse-browse.png");
        return picture && drawn();
      },
      30s))
      << "the board's pictures are not on the screen";
  if (picture) g_object_unref(picture);

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
