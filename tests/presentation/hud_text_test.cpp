// The HUD's texts and the pure decisions behind its gestures: clocks, the time label, the speed badge, the
// seek bar's tooltip, the swipe indicator, the arrow steps and the display-mode cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native_video/platform/linux/hud_handlers.h"
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

// The rows sit on both sides of each change of form. 3599 still reads "59:59", while 3600 brings
// in the hour and pads the minutes to two digits, as in "1:00:00". The seconds have two digits in
// each row.
TEST(HudText, Clocks) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  for (const Case& c : {Case{0, "0:00"}, Case{7, "0:07"}, Case{65, "1:05"}, Case{247, "4:07"}, Case{3599, "59:59"},
                        Case{3600, "1:00:00"}, Case{3723, "1:02:03"}, Case{3725, "1:02:05"},
                        Case{36000 + 59, "10:00:59"}}) {
    EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
  }
}

// Position and duration are rounded on their own before they become clocks: 59.5 turns into 60 and
// reads "1:00", 1.49 turns into 1. Negative values and NaN read "0:00", and a NaN position leaves
// the duration beside it intact.
TEST(HudText, TimeLabelRoundsHalvesAwayFromZero) {
  struct Case {
    double position, duration;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {Case{3599.6, 3599.6, "1:00:00 / 1:00:00"}, Case{65.4, 3725, "1:05 / 1:02:05"},
                        Case{0.5, 1.49, "0:01 / 0:01"}, Case{-3, -0.2, "0:00 / 0:00"}, Case{nan, 59.5, "0:00 / 1:00"},
                        Case{0, 0, "0:00 / 0:00"}}) {
    EXPECT_EQ(time_label_text(c.position, c.duration), c.text) << c.position << " " << c.duration;
  }
}

TEST(HudText, SpeedBadge) {
  EXPECT_EQ(speed_badge_text(1.5), "1.50\u00d7");
  EXPECT_EQ(speed_badge_text(1.0), "1.00\u00d7");
  EXPECT_EQ(speed_badge_text(0.25), "0.25\u00d7");
  EXPECT_EQ(speed_badge_text(4.0), "4.00\u00d7");
  EXPECT_EQ(speed_badge_text(1.25), "1.25\u00d7");
}

// The tooltip drops the fraction where the time label rounds it, so 59.999 stays at "0:59".
TEST(HudText, SeekTooltipTruncates) {
  EXPECT_EQ(seek_tooltip_text(247.99), "4:07");
  EXPECT_EQ(seek_tooltip_text(3723.5), "1:02:03");
  EXPECT_EQ(seek_tooltip_text(-4.0), "0:00");
  EXPECT_EQ(seek_tooltip_text(59.999), "0:59");
  // The pointer's share of the bar's width, times the upper bound, clamped to the range.
  EXPECT_DOUBLE_EQ(seek_tooltip_value(100, 400, 0, 988), 247.0);
  EXPECT_EQ(seek_tooltip_text(seek_tooltip_value(100, 400, 0, 988)), "4:07");
  // 300 of 400 pixels is 0.75, and 0.75 * 4964 = 3723 seconds.
  EXPECT_EQ(seek_tooltip_text(seek_tooltip_value(300, 400, 0, 4964.0)), "1:02:03");
  // A pointer past the right end would give 125 and is held at 100; the next line does the same at
  // the left end.
  EXPECT_DOUBLE_EQ(seek_tooltip_value(500, 400, 0, 100), 100.0);
  EXPECT_DOUBLE_EQ(seek_tooltip_value(-20, 400, 0, 100), 0.0);
  EXPECT_DOUBLE_EQ(seek_tooltip_value(3, 0, 0, 10), 10.0);  // a bar without width counts as one pixel
}

// A pixel is worth 0.2 seconds, so 31 gives 6.2. Below 20 pixels there is no seek, and 20 itself
// counts. The move must also be clearly sideways: 30 against 20 is refused, 31 against 20 passes.
TEST(HudText, SwipeDecisionsAndTexts) {
  struct Case {
    double dx, dy;
    std::optional<double> delta;
    const char* text;
  };
  for (const Case& c : {Case{19, 0, std::nullopt, ""}, Case{-19.9, 0, std::nullopt, ""},
                        Case{30, 25, std::nullopt, ""}, Case{30, 20, std::nullopt, ""}, Case{31, 20, 6.2, "+6.2s"},
                        Case{100, 0, 20.0, "+20s"}, Case{-35, 0, -7.0, "-7s"}, Case{20, 0, 4.0, "+4s"},
                        Case{-250, 100, -50.0, "-50s"}}) {
    const auto delta = swipe_seek_delta(c.dx, c.dy);
    // The assertion stops the test on a mismatch, so both optionals hold a value when they are
    // dereferenced below.
    ASSERT_EQ(delta.has_value(), c.delta.has_value()) << c.dx << "," << c.dy;
    if (!delta) continue;
    EXPECT_DOUBLE_EQ(*delta, *c.delta) << c.dx;
    EXPECT_EQ(swipe_delta_text(*delta), c.text) << c.dx;
  }
  // Decimals appear as far as they are needed: 20.0 is "+20s", -12.25 keeps both digits.
  EXPECT_EQ(swipe_delta_text(0.5), "+0.5s");
  EXPECT_EQ(swipe_delta_text(-12.25), "-12.25s");
}

TEST(HudText, ArrowStepsAndDisplayModes) {
  EXPECT_EQ(arrow_seek_step(GdkModifierType(0)), 5.0);
  EXPECT_EQ(arrow_seek_step(GDK_SHIFT_MASK), 1.0);
  EXPECT_EQ(arrow_seek_step(GDK_CONTROL_MASK), 30.0);
  // Control wins when both modifiers are held.
  EXPECT_EQ(arrow_seek_step(GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)), 30.0);

  EXPECT_EQ(next_display_mode(NativeDisplayMode::Fit), NativeDisplayMode::Fill);
  EXPECT_EQ(next_display_mode(NativeDisplayMode::Fill), NativeDisplayMode::Original);
  EXPECT_EQ(next_display_mode(NativeDisplayMode::Original), NativeDisplayMode::Fit);
  EXPECT_EQ(display_mode_tooltip(NativeDisplayMode::Fit), "Display mode: Fit");
  EXPECT_EQ(display_mode_tooltip(NativeDisplayMode::Fill), "Display mode: Fill");
  EXPECT_EQ(display_mode_tooltip(NativeDisplayMode::Original), "Display mode: Original");
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
