/*
 * Formats instants as RFC 3339 text in UTC. The time_point overload splits its argument into whole
 * seconds and a remainder, and the other overload does the formatting.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <iterator>

namespace quillmarsh::util {

std::string format_rfc3339_utc(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: second -1
  // falls on 1969-12-31 at 23:59:59.
  const sys_days day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  const int year_number = static_cast<int>(date.year());

  // The width of 5 includes the sign: -5 gives "-0005" and 12345 gives "+12345".
  std::string out = year_number >= 0 && year_number <= 9999 ? fmt::format("{:04}", year_number)
                                                            : fmt::format("{:+05}", year_number);
  auto sink = std::back_inserter(out);
  fmt::format_to(sink, "-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count());
  const auto nanos = subsecond.count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      fmt::format_to(sink, ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fmt::format_to(sink, ".{:06}", nanos / 1'000);
    else
      fmt::format_to(sink, ".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down keeps the remainder in [0, 1 s): -0.25 s becomes second -1 plus 750 ms.
  const auto seconds = floor<std::chrono::seconds>(t);
  return format_rfc3339_utc(sys_seconds{seconds.time_since_epoch()},
                          duration_cast<nanoseconds>(t - seconds));
}

}  // namespace quillmarsh::util
