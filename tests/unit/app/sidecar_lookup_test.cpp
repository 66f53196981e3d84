/*
 * Checks the texts the sidecar lookup answers with: the debug name of an add-on's status, where an
 * error's text is quoted and its quotes, newlines and backslashes are escaped, and the answer
 * given without a manager.
 */
#include "app/sidecar_lookup.h"

#include <gtest/gtest.h>

namespace quillmarsh::lib {
namespace {

using addons::manager::AddonStatus;

TEST(SidecarLookup, StatusDebugNamesAreTheTextsErrorsQuote) {
  const struct {
    AddonStatus status;
    const char* expected;
  } cases[] = {
      {AddonStatus::of(AddonStatus::Kind::NotInstalled), "NotInstalled"},
      {AddonStatus::of(AddonStatus::Kind::Stopped), "Stopped"},
      {AddonStatus::of(AddonStatus::Kind::Installed), "Installed"},
      {AddonStatus::error("plain"), "Error(\"plain\")"},
      {AddonStatus::error("said \"no\"\nthen \\ left"), "Error(\"said \\\"no\\\"\\nthen \\\\ left\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_debug_name(c.status), c.expected);
}

TEST(SidecarLookup, AGoneManagerAnswersStopped) {
  // The null manager must give the string alternative of the answer, not a crash.
  const auto lookup = make_sidecar_lookup(nullptr);
  const auto answer = lookup("auto-tagger");
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer), "Stopped");
}

}  // namespace
}  // namespace quillmarsh::lib
