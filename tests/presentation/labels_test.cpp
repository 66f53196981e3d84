// The status label and the diagnostics line of the native player's window.
#include <gtest/gtest.h>

#include "presentation/gtk_fixture.h"
#include "presentation/window_rig.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

using test::WindowRig;

// An enabled overlay of the rig's own generation with its other fields at their defaults, so a
// test sets just the values it is about. Passing another generation makes an overlay that the
// label must refuse.
commands::DiagnosticsOverlay overlay_of(std::uint64_t generation = WindowRig::GENERATION) {
  commands::DiagnosticsOverlay overlay;
  overlay.fields.generation = generation;
  overlay.diagnostics_enabled = true;
  return overlay;
}

// The mode string decides first, and the zero-copy flag counts when the mode is absent:
// "shared_memory_rgba" stays "SHM" even with the flag set. An empty string is a present but
// unknown mode and gives "CPU". The match is case-sensitive, as the upper-case row shows.
TEST(NativeLabels, CopyModeLabelFollowsTheSurfaceMode) {
  struct Case {
    std::optional<std::string> mode;
    bool zero_copy;
    const char* label;
  };
  const Case cases[] = {
      {std::nullopt, true, "GPU"},
      {std::nullopt, false, "SHM"},
      {std::string("shared_memory_rgba"), true, "SHM"},
      {std::string("dma_buf_external_oes"), false, "DMA"},
      {std::string("svp_yuv420p_shared_memory_to_gpu"), false, "SVP-SHM/GPU"},
      {std::string("shared_memory"), false, "CPU"},
      {std::string(""), true, "CPU"},
      {std::string("DMA_BUF_EXTERNAL_OES"), false, "CPU"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(copy_mode_label(c.mode, c.zero_copy), c.label) << c.mode.value_or("<absent>") << " " << c.zero_copy;
}

TEST(NativeLabels, DiagnosticsLineWritesEveryValueInItsPlace) {
  auto all_absent = overlay_of();
  auto full = overlay_of();
  auto& f = full.fields;
  f.decoder = "h264";
  f.hardware_device = "vaapi";
  f.surface_mode = "dma_buf_external_oes";
  f.source_fps = 29.97;
  f.produced_fps = 30.0;
  f.presented_fps = 29.54;
  f.queue_depth = 3;
  f.width = 1920;
  f.height = 1080;
  f.interpolation_engine = "svp";
  f.dropped_frames = 4;
  f.av_drift_ms = 12.34;
  f.seek_latency_ms = 40.0;
  full.first_frame_latency_ms = 85.26;
  // Copied once the full overlay is complete, so the two expected lines differ in the drift,
  // first-frame and seek parts alone.
  auto negative = full;
  negative.fields.av_drift_ms = -3.21;
  // A first-frame latency of 0.0 reads "pending", the same as an absent one.
  negative.first_frame_latency_ms = 0.0;
  negative.fields.seek_latency_ms.reset();
  // A drift of 0.0 is a measured value and reads "+0.0ms", while an absent drift reads "n/a". With
  // no surface mode set, the zero-copy flag turns "SHM" into "GPU".
  auto zero_drift = overlay_of();
  zero_drift.fields.av_drift_ms = 0.0;
  zero_drift.fields.zero_cpu_copy = true;

  struct Case {
    const commands::DiagnosticsOverlay* overlay;
    const char* line;
  };
  // Rates and times are rounded to one decimal: 29.97 becomes 30.0, 29.54 becomes 29.5 and 85.26
  // becomes 85.3. The three rates stand in the order source, produced, presented.
  const Case cases[] = {
      {&all_absent,
       "decoder cpu SHM 0.0\u21920.0/0.0 fps \u00b7 q0 \u00b7 0\u00d70 \u00b7 off \u00b7 0 drop \u00b7 A/V n/a \u00b7 first "
       "pending \u00b7 seek n/a"},
      {&full,
       "h264 vaapi DMA 30.0\u219230.0/29.5 fps \u00b7 q3 \u00b7 1920\u00d71080 \u00b7 svp \u00b7 4 drop \u00b7 A/V "
       "+12.3ms \u00b7 first 85.3ms \u00b7 seek 40.0ms"},
      {&negative,
       "h264 vaapi DMA 30.0\u219230.0/29.5 fps \u00b7 q3 \u00b7 1920\u00d71080 \u00b7 svp \u00b7 4 drop \u00b7 A/V "
       "-3.2ms \u00b7 first pending \u00b7 seek n/a"},
      {&zero_drift,
       "decoder cpu GPU 0.0\u21920.0/0.0 fps \u00b7 q0 \u00b7 0\u00d70 \u00b7 off \u00b7 0 drop \u00b7 A/V +0.0ms "
       "\u00b7 first pending \u00b7 seek n/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics_line(*c.overlay), c.line);
}

TEST(NativeLabels, DiagnosticsLabelIsWrittenOnlyWhenEnabledAndCurrent) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  // There is no label before the window is attached, so this call has nothing to write to and must
  // simply return.
  update_diagnostics_label(rig.app, overlay_of());
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  GtkLabel* label = GTK_LABEL(p.diagnostics_label.get());
  // A marker text: if it is still there later, neither of the refused overlays was written.
  gtk_label_set_text(label, "before");
  // Kept for the last check, because writing the text must not show or hide the label.
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(label));

  auto disabled = overlay_of();
  disabled.diagnostics_enabled = false;
  update_diagnostics_label(rig.app, disabled);
  update_diagnostics_label(rig.app, overlay_of(WindowRig::GENERATION - 1));
  EXPECT_STREQ(gtk_label_get_text(label), "before");

  auto current = overlay_of();
  current.fields.decoder = "av1";
  update_diagnostics_label(rig.app, current);
  EXPECT_EQ(gtk_label_get_text(label), diagnostics_line(current));
  // rfind with position 0 gives 0 just when the text begins with the prefix. This pins the text
  // itself, which the comparison with diagnostics_line() alone would not.
  EXPECT_EQ(std::string(gtk_label_get_text(label)).rfind("av1 cpu SHM", 0), 0u);
  EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(label)), shown);
}

TEST(NativeLabels, StatusTextTakesItsStyleAndShowsTheHud) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  // Without a window set_status_text() reports an error to its caller, while
  // show_fatal_error_job() returns nothing and drops its text.
  EXPECT_EQ(set_status_text("early", false).error(), commands::NOT_ATTACHED);
  show_fatal_error_job("dropped without a window");
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  GtkWidget* label = p.status_label.widget();
  GtkWidget* hud = p.hud_box.widget();

  // Hidden by hand, so that the checks below can tell that a non-empty text brings the HUD back.
  gtk_widget_hide(hud);
  ASSERT_TRUE(set_status_text("Decoder failed", true).ok());
  EXPECT_STREQ(gtk_widget_get_name(label), "native-video-error");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Decoder failed");
  EXPECT_TRUE(gtk_widget_get_visible(label));
  EXPECT_TRUE(gtk_widget_get_visible(hud));

  // Empty: the label hides and the HUD is left as it is.
  gtk_widget_hide(hud);
  ASSERT_TRUE(set_status_text("", false).ok());
  EXPECT_FALSE(gtk_widget_get_visible(label));
  EXPECT_FALSE(gtk_widget_get_visible(hud));

  // The label still carries the error name from the earlier message, so this also checks that a
  // plain status resets it.
  show_status_text("Buffering");
  EXPECT_STREQ(gtk_widget_get_name(label), "native-video-status");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Buffering");
  EXPECT_TRUE(gtk_widget_get_visible(label));
  EXPECT_TRUE(gtk_widget_get_visible(hud));

  // The label is read straight after the call, with no turn of the main loop in between, so the
  // job must do its work before it returns.
  show_fatal_error_job("Helper crashed");
  EXPECT_STREQ(gtk_widget_get_name(label), "native-video-error");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Helper crashed");

  show_status_text("");
  EXPECT_FALSE(gtk_widget_get_visible(label));
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
