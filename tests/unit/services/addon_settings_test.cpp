// The add-on sections' checks on values the routes' tables do not reach:
// integers beyond 64 bits, the kinds of JSON numbers, and the live members.
#include "services/addon_settings.h"

#include "server/app_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmarsh::services::addon_settings {
namespace {

using nlohmann::json;

// The patch a checker returns, or the text of its refusal.
template <class Check>
std::string outcome(Check check, const char* body) {
  // Only the checker's own refusal becomes text; a body that is no JSON throws a parse error that
  // leaves this function and fails the test. The dump lists an object's keys in alphabetical
  // order, so the expected texts do too, whatever the order in the body.
  try {
    return check(json::parse(body)).dump();
  } catch (const server::AppError& error) {
    return "refused: " + error.message();
  }
}

TEST(AddonSettingsChecks, IntegersOnlyAsSignedSixtyFourBitValuesAreTested) {
  struct Case {
    const char* body;
    std::string result;
  };
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit value, so it passes through
  // untouched, as do the float 2e1, true and null. 9223372036854775807 is 2^63 - 1 and still fits:
  // as a shader it is refused for not being in the list, as a target_fps it is clamped to 144, and
  // the smallest signed value to 15.
  const Case cases[] = {
      {R"({"shader":18446744073709551615})", R"({"shader":18446744073709551615})"},
      {R"({"shader":9223372036854775807})",
       "refused: Invalid shader 9223372036854775807. Must be one of: 1, 2, 11, 13, 21, 23"},
      {R"({"shader":-9223372036854775808})",
       "refused: Invalid shader -9223372036854775808. Must be one of: 1, 2, 11, 13, 21, 23"},
      {R"({"shader":2e1})", R"({"shader":20.0})"},
      {R"({"shader":true})", R"({"shader":true})"},
      {R"({"target_fps":18446744073709551615})", R"({"target_fps":18446744073709551615})"},
      {R"({"target_fps":9223372036854775807})", R"({"target_fps":144})"},
      {R"({"target_fps":-9223372036854775808})", R"({"target_fps":15})"},
      {R"({"target_fps":null,"shader":21})", R"({"shader":21,"target_fps":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(checked_svp_update, c.body), c.result) << c.body;
}

TEST(AddonSettingsChecks, EveryKindOfNumberIsAThresholdOrTemperature) {
  // Here an unsigned value beyond 64 signed bits does count as a number and is clamped to 1.0. The
  // result is written as a float even when the body held an integer, as -3 becoming 0.0 shows.
  EXPECT_EQ(outcome(checked_auto_tagger_update, R"({"general_threshold":18446744073709551615})"),
            R"({"general_threshold":1.0})");
  EXPECT_EQ(outcome(checked_auto_tagger_update, R"({"character_threshold":-3})"), R"({"character_threshold":0.0})");
  EXPECT_EQ(outcome(checked_auto_tagger_update, R"({"character_threshold":true})"),
            "refused: character_threshold must be a number");
  EXPECT_EQ(outcome(checked_whisper_update, R"({"temperature":1e-1})"), R"({"temperature":0.1})");
  EXPECT_EQ(outcome(checked_whisper_update, R"({"temperature":2})"), R"({"temperature":1.0})");
  // A body that is no object comes back unchanged instead of being refused.
  EXPECT_EQ(outcome(checked_whisper_update, R"("large")"), R"("large")");
}

TEST(AddonSettingsChecks, TheLiveMembersGoOnlyIntoObjects) {
  // The first member is the installed flag, the second the running one; the whisper case below
  // sets them apart.
  const AddonState running{true, true};
  EXPECT_EQ(cast_view(json::object(), running).dump(),
            R"({"installed":true,"installing":false,"running":true,"status":{"installed":true,"running":true}})");
  EXPECT_EQ(whisper_view(json::object(), {true, false}).dump(),
            R"({"status":{"faster_whisper_installed":true,"installed":true,"running":false}})");
  EXPECT_EQ(svp_view(json::object(), running)["status"].dump(), R"({"installed":true,"ready":true,"running":true})");
  // Adding members to these values would change their kind, so the three views hand them back as
  // they are.
  for (const auto& other : {json(nullptr), json(false), json::array({1}), json("x")}) {
    EXPECT_EQ(cast_view(other, running), other);
    EXPECT_EQ(whisper_view(other, running), other);
    EXPECT_EQ(svp_view(other, running), other);
  }
  // This view differs: from a value that is no object it still builds a full answer, with
  // `enabled` false.
  EXPECT_EQ(age_detection_view(json(true), running).dump(),
            R"({"dependencies":{},"enabled":false,"installed":true,"installing":false,"running":true})");
}

}  // namespace
}  // namespace quillmarsh::services::addon_settings
