/*
 * Checks how updates to the stored network settings fail and how system error numbers are turned
 * into text. The update tests use a temporary directory and expect a DomainError whose kind tells
 * a failed write from a refused value. Both also look at the disk afterwards, to see that a failed
 * update left nothing behind.
 */
#include "config/settings_store.h"
#include "services/network/network_settings.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quillmarsh {
namespace {

namespace net = services::network;

TEST(NetworkSettingsUpdate, AWriteThatFailsAnswersTheSystemsErrorText) {
  test::TempDir dir;
  // A data "directory" that is a regular file: nothing can be written below it, not even by root.
  const auto not_a_folder = dir / "data";
  test::write_file(not_a_folder, "x");
  config::SettingsStore store(not_a_folder);
  try {
    net::NetworkConfigUpdate update;
    // A valid change, so the update gets as far as writing.
    update.upnp_enabled = true;
    net::update_network_settings(store, update);
    FAIL() << "the update wrote below a regular file";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
    // The error number is left open; the pattern asks for a description without parentheses, then
    // the number.
    EXPECT_TRUE(std::regex_match(error.message(), std::regex(R"(IO error: [A-Za-z][^()]* \(os error [0-9]+\))")))
        << error.message();
  }
  EXPECT_EQ(test::read_file(not_a_folder), "x");
}

TEST(NetworkSettingsUpdate, AnUnknownLevelIsRefusedBeforeTheFileIsRead) {
  test::TempDir dir;
  config::SettingsStore store(dir.path());
  // Taken after construction, so reads made by the constructor do not count.
  const auto reads = store.file_reads();
  try {
    net::NetworkConfigUpdate update;
    // Levels are matched by case: the lower-case spelling is in the accepted list.
    update.auth_required_level = "LOCAL_NETWORK";
    net::update_network_settings(store, update);
    FAIL();
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Invalid);
    EXPECT_EQ(error.message(),
              "Invalid auth_required_level: LOCAL_NETWORK. Must be one of: none, public, local_network, always");
  }
  EXPECT_EQ(store.file_reads(), reads);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(NetworkOsErrorText, DescriptionThenNumber) {
  // These are Linux error numbers; other systems number some of them differently.
  EXPECT_EQ(net::os_error_text(98), "Address already in use (os error 98)");
  EXPECT_EQ(net::os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(net::os_error_text(21), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace quillmarsh
