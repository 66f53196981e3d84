// Where a frame lands in the drawing widget for each display mode, rotation, aspect ratio and scale.
#include "native_video/gtk_gl_context/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using namespace quillmarsh::native_video::gtk_gl_context;
using quillmarsh::native_video::Outcome;
using quillmarsh::native_video::commands::NativeDisplayMode;

namespace {

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// Field order mirrors the parameters of compute_display_geometry, so a table row can be one brace
// list. Four neighbouring fields share a type with another size or angle, and a swapped pair would
// still compile. The aspect is that of a single pixel: 720x576 at 2.0 is laid out as 1440x576.
struct Input {
  std::int32_t source_width;
  std::int32_t source_height;
  std::int32_t rotation;
  std::int32_t widget_width;
  std::int32_t widget_height;
  double aspect;
  double scale;
  NativeDisplayMode mode;
};

// Unpacks a row into the eight arguments, so each test names its inputs once and the argument
// order is kept in one place.
Outcome<DisplayGeometry> compute(const Input& in) {
  return compute_display_geometry(in.source_width, in.source_height, in.rotation, in.widget_width,
                                  in.widget_height, in.aspect, in.scale, in.mode);
}

struct PlacementCase {
  const char* name;
  Input input;
  // x, y, width, height in widget units, before scale and before rounding, hence fractions such as
  // 218.75.
  double content[4];
  // x, y, width, height after multiplying by the scale and rounding to whole pixels. A side that
  // rounds to 0 is expected as 1, so the viewport is not empty.
  std::int32_t viewport[4];
  // left, top, right, bottom as fractions of the picture after it has been turned. 0, 0, 1, 1
  // shows all of it.
  float crop[4];
  // Rotation reduced to 0 to 3, so -90 and 270 degrees both give 3.
  std::uint8_t quarter_turns;
};

// The smaller of the two width and height factors sizes the picture, and the rest is split evenly.
// 1920x1080 in 1000x1000 takes 1000/1920, which gives 1000x562.5 at y = (1000 - 562.5) / 2 =
// 218.75.
constexpr auto FIT = NativeDisplayMode::Fit;
// The content covers the whole widget and the crop trims the longer direction. A 640x480 picture
// in 1600x900 shows (4/3) / (16/9) = 0.75 of its height, so 0.125 goes from the top and 0.125 from
// the bottom.
constexpr auto FILL = NativeDisplayMode::Fill;
// The picture keeps its own size and is centred, so a larger one starts at a negative origin:
// (1000 - 1920) / 2 = -460, which becomes -920 in the viewport at scale 2.
constexpr auto ORIGINAL = NativeDisplayMode::Original;

// A quarter turn swaps the picture's sides before it is placed, so 1920x1080 at 90 degrees is laid
// out as 1080x1920 and its fill crop moves from left and right to top and bottom. Halves round
// away from zero: 562.5 becomes 563 and 3.5 becomes 4. Zero widget width is accepted here and
// still gives a 1x1 viewport. In the last two rows, size 2147483647 at scale 2 clamps only the
// size, since the origin -2147482647 still fits; at scale 4 the origin passes the lower limit and
// clamps too.
const PlacementCase PLACEMENTS[] = {
    {"fit landscape in square", {1920, 1080, 0, 1000, 1000, 1.0, 1.0, FIT},
     {0, 218.75, 1000, 562.5}, {0, 219, 1000, 563}, {0, 0, 1, 1}, 0},
    {"fit turned a quarter", {1920, 1080, 90, 1000, 1000, 1.0, 1.0, FIT},
     {218.75, 0, 562.5, 1000}, {219, 0, 563, 1000}, {0, 0, 1, 1}, 1},
    {"fit upside down", {1920, 1080, 180, 1000, 1000, 1.0, 1.0, FIT},
     {0, 218.75, 1000, 562.5}, {0, 219, 1000, 563}, {0, 0, 1, 1}, 2},
    {"fit three quarters", {1920, 1080, 270, 1000, 1000, 1.0, 1.0, FIT},
     {218.75, 0, 562.5, 1000}, {219, 0, 563, 1000}, {0, 0, 1, 1}, 3},
    {"fit minus a quarter", {1920, 1080, -90, 1000, 1000, 1.0, 1.0, FIT},
     {218.75, 0, 562.5, 1000}, {219, 0, 563, 1000}, {0, 0, 1, 1}, 3},
    {"fit a turn and a quarter", {1920, 1080, 450, 1000, 1000, 1.0, 1.0, FIT},
     {218.75, 0, 562.5, 1000}, {219, 0, 563, 1000}, {0, 0, 1, 1}, 1},
    {"fit two whole turns", {1920, 1080, 720, 1000, 1000, 1.0, 1.0, FIT},
     {0, 218.75, 1000, 562.5}, {0, 219, 1000, 563}, {0, 0, 1, 1}, 0},
    {"fit at scale 2", {1920, 1080, 0, 1000, 1000, 1.0, 2.0, FIT},
     {0, 218.75, 1000, 562.5}, {0, 438, 2000, 1125}, {0, 0, 1, 1}, 0},
    {"fit anamorphic", {720, 576, 0, 1000, 1000, 2.0, 1.0, FIT},
     {0, 300, 1000, 400}, {0, 300, 1000, 400}, {0, 0, 1, 1}, 0},
    {"fit anamorphic turned", {720, 576, 90, 1000, 1000, 2.0, 1.0, FIT},
     {300, 0, 400, 1000}, {300, 0, 400, 1000}, {0, 0, 1, 1}, 1},
    {"fit one pixel in full hd", {1, 1, 0, 1920, 1080, 1.0, 1.0, FIT},
     {420, 0, 1080, 1080}, {420, 0, 1080, 1080}, {0, 0, 1, 1}, 0},
    {"fit into one pixel", {1920, 1080, 0, 1, 1, 1.0, 1.0, FIT},
     {0, 0.21875, 1, 0.5625}, {0, 0, 1, 1}, {0, 0, 1, 1}, 0},
    {"fit into zero width", {1920, 1080, 0, 0, 100, 1.0, 1.0, FIT},
     {0, 50, 0, 0}, {0, 50, 1, 1}, {0, 0, 1, 1}, 0},
    {"fill landscape in square", {1920, 1080, 0, 1000, 1000, 1.0, 1.0, FILL},
     {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, {0.21875F, 0, 0.78125F, 1}, 0},
    {"fill turned crops the turned picture", {1920, 1080, 90, 1000, 1000, 1.0, 1.0, FILL},
     {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, {0, 0.21875F, 1, 0.78125F}, 1},
    {"fill four by three in sixteen by nine", {640, 480, 0, 1600, 900, 1.0, 1.0, FILL},
     {0, 0, 1600, 900}, {0, 0, 1600, 900}, {0, 0.125F, 1, 0.875F}, 0},
    {"fill of the same shape crops nothing", {1920, 1080, 0, 1280, 720, 1.0, 1.0, FILL},
     {0, 0, 1280, 720}, {0, 0, 1280, 720}, {0, 0, 1, 1}, 0},
    {"fill at scale 2", {1920, 1080, 180, 1000, 1000, 1.0, 2.0, FILL},
     {0, 0, 1000, 1000}, {0, 0, 2000, 2000}, {0.21875F, 0, 0.78125F, 1}, 2},
    {"fill anamorphic", {500, 1000, 0, 1000, 1000, 2.0, 1.0, FILL},
     {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, {0, 0, 1, 1}, 0},
    {"original larger than the widget at scale 2", {1920, 1080, 0, 1000, 1000, 1.0, 2.0, ORIGINAL},
     {-460, -40, 1920, 1080}, {-920, -80, 3840, 2160}, {0, 0, 1, 1}, 0},
    {"original turned", {1920, 1080, 270, 1000, 1000, 1.0, 1.0, ORIGINAL},
     {-40, -460, 1080, 1920}, {-40, -460, 1080, 1920}, {0, 0, 1, 1}, 3},
    {"original rounds halves away from zero", {3, 3, 0, 10, 10, 1.0, 1.0, ORIGINAL},
     {3.5, 3.5, 3, 3}, {4, 4, 3, 3}, {0, 0, 1, 1}, 0},
    {"original narrow pixels", {100, 100, 0, 200, 200, 0.5, 1.0, ORIGINAL},
     {75, 50, 50, 100}, {75, 50, 50, 100}, {0, 0, 1, 1}, 0},
    {"original one pixel", {1, 1, 0, 1, 1, 1.0, 1.0, ORIGINAL},
     {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, 0},
    {"original huge clamps the size", {I32_MAX, I32_MAX, 0, 1000, 1000, 1.0, 2.0, ORIGINAL},
     {-1073741323.5, -1073741323.5, 2147483647.0, 2147483647.0}, {-2147482647, -2147482647, I32_MAX, I32_MAX},
     {0, 0, 1, 1}, 0},
    {"original huge clamps the origin", {I32_MAX, I32_MAX, 0, 1000, 1000, 1.0, 4.0, ORIGINAL},
     {-1073741323.5, -1073741323.5, 2147483647.0, 2147483647.0}, {I32_MIN, I32_MIN, I32_MAX, I32_MAX},
     {0, 0, 1, 1}, 0},
};

// Content is compared with a tolerance because it is the raw result of divisions, while the
// viewport must match exactly after rounding.
TEST(DisplayGeometry, PlacesThePictureForEachModeRotationAspectAndScale) {
  for (const auto& c : PLACEMENTS) {
    SCOPED_TRACE(c.name);
    const auto geometry = compute(c.input);
    // A fatal failure leaves the whole test, so the rows after a refused one do not run, and the
    // fields below are read only from a successful result.
    ASSERT_TRUE(geometry.ok()) << geometry.error();
    // Division leaves the fitted sizes a few ulps off the exact figures.
    const double tolerance = 1e-6 * std::max(1.0, std::fabs(c.content[2]) + std::fabs(c.content[3]));
    EXPECT_NEAR(geometry->content_x, c.content[0], tolerance);
    EXPECT_NEAR(geometry->content_y, c.content[1], tolerance);
    EXPECT_NEAR(geometry->content_width, c.content[2], tolerance);
    EXPECT_NEAR(geometry->content_height, c.content[3], tolerance);
    EXPECT_EQ(geometry->viewport_x, c.viewport[0]);
    EXPECT_EQ(geometry->viewport_y, c.viewport[1]);
    EXPECT_EQ(geometry->viewport_width, c.viewport[2]);
    EXPECT_EQ(geometry->viewport_height, c.viewport[3]);
    // The table's crop figures, such as 0.21875 and 0.125, are exact in binary, so the few steps
    // of slack cover only rounding inside the computation.
    EXPECT_FLOAT_EQ(geometry->crop_left, c.crop[0]);
    EXPECT_FLOAT_EQ(geometry->crop_top, c.crop[1]);
    EXPECT_FLOAT_EQ(geometry->crop_right, c.crop[2]);
    EXPECT_FLOAT_EQ(geometry->crop_bottom, c.crop[3]);
    EXPECT_EQ(geometry->quarter_turns, c.quarter_turns);
  }
}

// The first input trims left and right, the second top and bottom, so both pairs of edges are
// exercised with a trim that is not 0.
TEST(DisplayGeometry, FillCropEdgesMirrorTheStoredSingleValue) {
  // A ratio whose trim is not exact in single precision: the far edge is 1 minus the stored near edge.
  for (const Input& in :
       {Input{1000, 700, 0, 999, 1000, 1.0, 1.0, FILL}, Input{700, 1000, 0, 1000, 999, 1.0, 1.0, FILL}}) {
    const auto geometry = compute(in);
    ASSERT_TRUE(geometry.ok()) << geometry.error();
    // Exact equality on purpose: narrowing the far edge from double by itself could differ from
    // this subtraction in the last bit, and the two trims would no longer match.
    EXPECT_EQ(geometry->crop_right, 1.0F - geometry->crop_left);
    EXPECT_EQ(geometry->crop_bottom, 1.0F - geometry->crop_top);
  }
  // The same input passed the assertion in the loop, so the result is read here without another
  // check.
  const auto wide = compute({1000, 700, 0, 999, 1000, 1.0, 1.0, FILL});
  // The widget ratio is 0.999 and the picture ratio about 1.4286, so about 0.6993 of the width
  // stays visible and about 0.1503 is trimmed on each side. The value is worked out in double and
  // narrowed once, at the end.
  EXPECT_EQ(wide->crop_left, static_cast<float>((1.0 - (999.0 / 1000.0) / (1000.0 / 700.0)) * 0.5));
  EXPECT_EQ(wide->crop_top, 0.0F);
}

TEST(DisplayGeometry, TinyRealInputsPassAndOverflowingSizesStillGiveAViewport) {
  // The smallest positive double still counts as greater than zero, so it passes the checks that
  // refuse an aspect or scale of 0.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  const auto thin = compute({1920, 1080, 0, 1000, 1000, subnormal, 1.0, FIT});
  ASSERT_TRUE(thin.ok()) << thin.error();
  // The picture is almost without width, so height sets the factor at 1000/1080. The height fills
  // the widget, and the width rounds to 0 and is raised to 1.
  EXPECT_EQ(thin->viewport_width, 1);
  EXPECT_EQ(thin->viewport_height, 1000);

  const auto tiny_scale = compute({1920, 1080, 0, 1000, 1000, 1.0, subnormal, FIT});
  ASSERT_TRUE(tiny_scale.ok()) << tiny_scale.error();
  // Both scaled sides round to 0 and are raised to 1 separately.
  EXPECT_EQ(tiny_scale->viewport_width, 1);
  EXPECT_EQ(tiny_scale->viewport_height, 1);
  EXPECT_EQ(tiny_scale->viewport_x, 0);

  // Pixels so wide that the picture's width overflows: the width's factor is 0, infinity × 0 is NaN, and the
  // viewport still comes out usable.
  const auto overflow = compute({1920, 1080, 0, 1000, 1000, std::numeric_limits<double>::max(), 1.0, FIT});
  ASSERT_TRUE(overflow.ok()) << overflow.error();
  EXPECT_TRUE(std::isnan(overflow->content_width));
  EXPECT_EQ(overflow->viewport_x, 0);
  // The height is 1080 × 0 = 0, so centring gives (1000 - 0) / 2 = 500. The NaN origin and width
  // round to 0, and then each empty side becomes 1.
  EXPECT_EQ(overflow->viewport_y, 500);
  EXPECT_EQ(overflow->viewport_width, 1);
  EXPECT_EQ(overflow->viewport_height, 1);
}

struct ErrorCase {
  const char* name;
  Input input;
  const char* error;
};

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();
constexpr const char* WIDTH = "source width does not fit display geometry";
constexpr const char* HEIGHT = "source height does not fit display geometry";
constexpr const char* INVALID = "display geometry input is invalid";
constexpr const char* ROTATION = "display rotation must be a multiple of 90 degrees";

// Rows with several bad values fix the order of the checks: negative source width, negative source
// height, the remaining invalid values, then rotation. A zero width with height -1 therefore
// reports the height, and a zero width at 45 degrees reports invalid input. Unlike a zero widget
// width, a zero widget height is refused.
const ErrorCase ERRORS[] = {
    {"negative width", {-1, 1080, 0, 1000, 1000, 1.0, 1.0, FIT}, WIDTH},
    {"negative width before negative height", {-1, -1, 45, 1000, 0, NOT_A_NUMBER, 0.0, FIT}, WIDTH},
    {"negative height", {1920, -1, 0, 1000, 1000, 1.0, 1.0, FILL}, HEIGHT},
    {"zero width with negative height", {0, -1, 0, 1000, 1000, 1.0, 1.0, FIT}, HEIGHT},
    {"zero width", {0, 1080, 0, 1000, 1000, 1.0, 1.0, FIT}, INVALID},
    {"zero height", {1920, 0, 0, 1000, 1000, 1.0, 1.0, ORIGINAL}, INVALID},
    {"zero aspect", {1920, 1080, 0, 1000, 1000, 0.0, 1.0, FIT}, INVALID},
    {"negative aspect", {1920, 1080, 0, 1000, 1000, -1.0, 1.0, FIT}, INVALID},
    {"NaN aspect", {1920, 1080, 0, 1000, 1000, NOT_A_NUMBER, 1.0, FIT}, INVALID},
    {"infinite aspect", {1920, 1080, 0, 1000, 1000, INFINITE, 1.0, FIT}, INVALID},
    {"zero widget height", {1920, 1080, 0, 1000, 0, 1.0, 1.0, FIT}, INVALID},
    {"zero scale", {1920, 1080, 0, 1000, 1000, 1.0, 0.0, FIT}, INVALID},
    {"negative scale", {1920, 1080, 0, 1000, 1000, 1.0, -2.0, FIT}, INVALID},
    {"NaN scale", {1920, 1080, 0, 1000, 1000, 1.0, NOT_A_NUMBER, FIT}, INVALID},
    {"infinite scale", {1920, 1080, 0, 1000, 1000, 1.0, INFINITE, FIT}, INVALID},
    {"invalid input before rotation", {0, 1080, 45, 1000, 1000, 1.0, 1.0, FIT}, INVALID},
    {"45 degrees", {1920, 1080, 45, 1000, 1000, 1.0, 1.0, FIT}, ROTATION},
    {"one degree in fill", {1920, 1080, 1, 1000, 1000, 1.0, 1.0, FILL}, ROTATION},
    {"minus 89 in original", {1920, 1080, -89, 1000, 1000, 1.0, 1.0, ORIGINAL}, ROTATION},
};

TEST(DisplayGeometry, RefusesBadInputWithTheFirstFailingCheck) {
  for (const auto& c : ERRORS) {
    SCOPED_TRACE(c.name);
    const auto geometry = compute(c.input);
    ASSERT_FALSE(geometry.ok());
    EXPECT_EQ(geometry.error(), c.error);
  }
}

// The rows at the ends of the range show that wrapping must not overflow: 2147483610 leaves 90
// after whole turns and gives 1, and its negative leaves -90 and gives 3. I32_MAX leaves 37 after
// division by 90, so it is refused.
TEST(DisplayGeometry, NormalizesRotationsToQuarterTurns) {
  const struct {
    std::int32_t degrees;
    // Accepted results run from 0 to 3, which leaves -1 free as the mark for a refusal.
    int quarter_turns;  // -1: refused
  } cases[] = {
      {0, 0},      {90, 1},     {180, 2},    {270, 3},          {360, 0},          {450, 1},
      {-90, 3},    {-180, 2},   {-270, 1},   {-360, 0},         {2147483610, 1},   {-2147483610, 3},
      {45, -1},    {1, -1},     {-1, -1},    {89, -1},          {I32_MAX, -1},     {I32_MIN, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    const auto turns = normalize_rotation(c.degrees);
    if (c.quarter_turns < 0) {
      ASSERT_FALSE(turns.ok());
      EXPECT_EQ(turns.error(), ROTATION);
    } else {
      ASSERT_TRUE(turns.ok()) << turns.error();
      EXPECT_EQ(turns.value(), c.quarter_turns);
    }
  }
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs need
// fixed answers: 0 for NaN and the nearer limit for the rest. 2147483646.6 reaches I32_MAX by
// rounding alone.
TEST(DisplayGeometry, RoundsToGlIntegers) {
  const struct {
    double value;
    std::int32_t expected;
  } cases[] = {
      {0.5, 1},           {-0.5, -1},       {1.49, 1},          {-1.5, -2},     {218.75, 219},
      {NOT_A_NUMBER, 0},  {INFINITE, I32_MAX}, {-INFINITE, I32_MIN}, {4294967294.0, I32_MAX},
      {-4294967294.0, I32_MIN}, {2147483646.6, I32_MAX}, {-2147483648.4, I32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(round_to_i32(c.value), c.expected);
  }
}

}  // namespace
