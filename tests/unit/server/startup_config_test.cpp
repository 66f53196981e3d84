/*
 * Checks how the port and the data directory are chosen from environment variables. ScopedEnv sets
 * those variables for one scope and puts them back, so cases do not leak into each other; the
 * environment is shared by the whole process, so these tests must not run beside threads that use
 * it. The directory tests work inside a temporary directory and also look at permissions and log
 * output.
 */
#include "app/startup_config.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace quillmarsh;

namespace {

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not survive setenv. An empty previous_ means the variable was unset, which differs
  // from set to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  return info.st_mode & 07777;
}

}  // namespace

TEST(StartupPort, EnvironmentValueOrDefault) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  // Accepted are decimal numbers from 1 to 65535, with leading zeros or a single plus sign.
  // Anything else, such as spaces, 0 or a number too large for 64 bits, gives 8790 rather than an
  // error.
  const Case cases[] = {
      {std::nullopt, 8790}, {"abc", 8790},  {"-1", 8790},   {"65536", 8790}, {"0", 8790},
      {" 8080", 8790},      {"8080 ", 8790}, {"", 8790},     {"+", 8790},     {"++80", 8790},
      {"+9000", 9000},      {"1", 1},       {"65535", 65535}, {"00080", 80}, {"\xff\x38\x30", 8790},
      {"99999999999999999999", 8790},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUILLMARSH_PORT", c.value);
    EXPECT_EQ(lib::resolve_server_port(), c.port);
  }
}

TEST(StartupPort, TestRunsCanAskForAnyFreePort) {
  struct Case {
    std::optional<std::string> any;
    std::uint16_t port;
  };
  // Only the exact text 1 gives port 0, which lets the system pick a free port when binding; other
  // values leave the configured 9000 in force.
  const Case cases[] = {{"1", 0}, {std::nullopt, 9000}, {"0", 9000}, {"", 9000}, {"yes", 9000}, {" 1", 9000}};
  ScopedEnv env("QUILLMARSH_PORT", "9000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.any.value_or("<unset>"));
    ScopedEnv any("QUILLMARSH_TEST_ANY_PORT", c.any);
    EXPECT_EQ(lib::resolve_startup_port(), c.port);
  }
}

TEST(StartupStorageDir, PortableDataWinsAndIsUsedAsGiven) {
  test::TempDir dir;
  const auto portable = dir / "portable" / "data";
  ScopedEnv env("QUILLMARSH_PORTABLE_DATA", portable.string());
  ScopedEnv home("HOME", (dir / "home").string());
  EXPECT_EQ(lib::resolve_storage_dir(), portable);
  EXPECT_EQ(mode_of(portable), 0700u);
  // HOME is set as well, to prove that it is not touched when the portable variable is present.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

TEST(StartupStorageDir, HomeDirectoryHoldsTheData) {
  test::TempDir dir;
  ScopedEnv portable("QUILLMARSH_PORTABLE_DATA", std::nullopt);
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(lib::resolve_storage_dir(), dir / ".quillmarsh");
  EXPECT_EQ(mode_of(dir / ".quillmarsh"), 0700u);

  // An existing directory is used, closed to others if it was open, with a warning naming it.
  ::chmod((dir / ".quillmarsh").c_str(), 0750);
  test::LogCapture log;
  EXPECT_EQ(lib::resolve_storage_dir(), dir / ".quillmarsh");
  EXPECT_EQ(mode_of(dir / ".quillmarsh"), 0700u);
  const auto warnings = log.matching("[Startup] Data directory " + (dir / ".quillmarsh").string() +
                                     " was open to other users (mode 0750); restricted to 0700");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  // The directory is now 0700, so a further call must stay silent.
  log.clear();
  EXPECT_EQ(lib::resolve_storage_dir(), dir / ".quillmarsh");
  EXPECT_FALSE(log.contains("[Startup] Data directory"));
}

TEST(StartupStorageDir, CreationFailureIsReported) {
  test::TempDir dir;
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with.
  test::write_file(dir / "file", "in the way");
  ScopedEnv portable("QUILLMARSH_PORTABLE_DATA", (dir / "file" / "data").string());
  try {
    lib::resolve_storage_dir();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create application storage: Not a directory");
  }
}
