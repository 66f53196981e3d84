#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillmarsh::util {
namespace {

using namespace std::chrono_literals;

std::string stamp(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
  // floor rounds towards the past, so the remainder passed on stays between 0 and 999999999 ns
  // even for a negative time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time_of_day);
  return format_rfc3339_utc(std::chrono::sys_seconds{day} + seconds, time_of_day - seconds);
}

// ---------------------------------------------------------------------------------------

TEST(Rfc3339Utc, WritesTheShortestExactFractionAndAFixedOffset) {
  using namespace std::chrono;
  const sys_days day = 2025y / March / 4;
  const nanoseconds clock = 5h + 6min + 7s;
  struct Case {
    std::int64_t nanos;
    const char* expected;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that is exact: 120000 ns is 120
  // microseconds, so it needs six digits and keeps its trailing zero.
  const Case cases[] = {
      {0, "2025-03-04T05:06:07+00:00"},
      {250'000'000, "2025-03-04T05:06:07.250+00:00"},
      {123'456'000, "2025-03-04T05:06:07.123456+00:00"},
      {123'456'789, "2025-03-04T05:06:07.123456789+00:00"},
      {5'000'000, "2025-03-04T05:06:07.005+00:00"},
      {120'000, "2025-03-04T05:06:07.000120+00:00"},
      {1'000, "2025-03-04T05:06:07.000001+00:00"},
      {1, "2025-03-04T05:06:07.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp(day, clock + nanoseconds(c.nanos)), c.expected) << c.nanos;
    // The wall-clock form gives the same text for the same instant.
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(day) + clock + nanoseconds(c.nanos)),
              c.expected)
        << c.nanos;
  }
}

TEST(Rfc3339Utc, SignsYearsOutsideFourDigits) {
  using namespace std::chrono;
  // These go through stamp() because a system_clock that counts nanoseconds in 64 bits reaches
  // only about 292 years either side of 1970.
  EXPECT_EQ(stamp(year{10000} / January / 1, 0ns), "+10000-01-01T00:00:00+00:00");
  EXPECT_EQ(stamp(year{12345} / June / 7, 8h + 250ms), "+12345-06-07T08:00:00.250+00:00");
  EXPECT_EQ(stamp(year{9999} / December / 31, 23h + 59min + 59s + 999ms),
            "9999-12-31T23:59:59.999+00:00");
  EXPECT_EQ(stamp(year{0} / January / 1, 0ns), "0000-01-01T00:00:00+00:00");
  // The sign comes on top of the four padded digits; year 0 above carries none.
  EXPECT_EQ(stamp(year{-1} / December / 31, 23h + 59min + 59s), "-0001-12-31T23:59:59+00:00");
}

TEST(Rfc3339Utc, InstantsBeforeTheEpochKeepAPositiveFraction) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(format_rfc3339_utc(epoch), "1970-01-01T00:00:00+00:00");
  // Half a second before the epoch is second -1 plus 500 ms. Truncating towards zero would instead
  // give second 0 and a fraction of -500 ms.
  EXPECT_EQ(format_rfc3339_utc(epoch - 500ms), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_rfc3339_utc(epoch - 1ns), "1969-12-31T23:59:59.999999999+00:00");
}

//

}  // namespace
}  // namespace quillmarsh::util
