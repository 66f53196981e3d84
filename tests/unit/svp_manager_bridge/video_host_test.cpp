/*
 * Checks how a video host is identified, how its PID and geometry files are read, what the emitted
 * events look like and when a PoisonLock becomes poisoned. The file tests write a file named after
 * the host into a temporary directory, set the matching fields in the registry's record under its
 * lock, and then call the readers. A file counts only if its content, its kind and the registry
 * agree; otherwise the readers answer nothing instead of throwing. The guard on the record has to
 * be released before a reader is called. Event tests compare the exact JSON text captured by a
 * fake shell.
 */
#include "svp_manager_bridge/video_host.h"

#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <stdexcept>

using namespace quillmarsh;
namespace bridge = quillmarsh::svp_manager_bridge;

namespace {

TEST(SvpHostIds, PrefixThenOneToEightyLettersDigitsOrDashes) {
  // The prefix is 20 bytes long, so valid ids run from 21 to 100 bytes. Letters outside ASCII are
  // refused, and the prefix is matched with its case.
  const std::string prefix(bridge::HOST_ID_PREFIX);
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases{
      {prefix + "a", true},
      {prefix + "Ab-9", true},
      {prefix + std::string(80, 'z'), true},  // 100 bytes
      {prefix, false},                         // 20 bytes
      {prefix + std::string(81, 'z'), false},  // 101 bytes
      {prefix + "a_b", false},
      {prefix + "a/b", false},
      {prefix + "\xc3\xa9", false},
      {"Quillmarsh-svp-host-a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(bridge::valid_host_id(c.id).has_value(), c.valid);
  }
}

// Also the name of the host's PID file; with ".geometry" appended it names the geometry file.
const std::string HOST = "quillmarsh-svp-host-a";

// A registry over a private directory of the test.
struct HostFiles : ::testing::Test {
  HostFiles() {
    // Sets 0700 explicitly, so the result does not depend on the mode the temporary directory was
    // created with.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    registry.hosts_directory = dir.path();
  }
  void write(const std::string& name, const std::string& content) { test::write_file(dir / name, content); }

  test::TempDir dir;
  bridge::SvpVideoHostRegistry registry;
};

// One PID file to try: make puts it at the given path, or leaves the path empty, and expected is
// the number read from it, with nullopt meaning refused.
struct FileCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::optional<std::uint32_t> expected;
};

// The text is captured by value because the returned function runs long after this call has ended.
std::function<void(const std::filesystem::path&)> holding(std::string text) {
  return [text](const std::filesystem::path& path) { test::write_file(path, text); };
}

// As root the test can give a file to nobody; otherwise that case is left out.
bool can_make_foreign_files() { return ::geteuid() == 0; }

// A failed ASSERT_EQ returns from the lambda alone, so the test case goes on and records the
// failure. The lambda must return void for the macro to compile.
std::function<void(const std::filesystem::path&)> foreign(std::string text) {
  return [text](const std::filesystem::path& path) {
    test::write_file(path, text);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  };
}

// The size limit counts raw bytes, line end included: 15 digits plus a newline make 16 and pass,
// one more zero makes 17 and fails, although both spell 4242. The value 4294967296 is one more
// than 32 bits can hold.
TEST_F(HostFiles, PidFilesReadOnlyAsSmallPrivateNumbers) {
  std::vector<FileCase> cases{
      {"4242 between spaces and a line end", holding("  4242 \n"), 4242},
      {"a leading plus", holding("+4242"), 4242},
      {"16 bytes", holding("000000000004242\n"), 4242},
      {"17 bytes", holding("0000000000004242\n"), std::nullopt},
      {"minus one", holding("-1"), std::nullopt},
      {"a trailing letter", holding("4242x"), std::nullopt},
      {"empty", holding(""), std::nullopt},
      {"beyond 32 bits", holding("4294967296"), std::nullopt},
      {"a symbolic link",
       [this](const std::filesystem::path& path) {
         write("elsewhere", "4242");
         std::filesystem::create_symlink(dir / "elsewhere", path);
       },
       std::nullopt},
      {"missing", [](const std::filesystem::path&) {}, std::nullopt},
  };
  if (can_make_foreign_files())
    cases.push_back({"a file of another user", foreign("4242"), std::nullopt});
  else
    std::cout << "[ SKIPPED  ] a PID file of another user needs root to make\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths are cleared before each case, because creating a link fails where a file exists
    // and the "missing" case needs the path empty.
    std::filesystem::remove_all(dir / HOST);
    std::filesystem::remove_all(dir / "elsewhere");
    c.make(dir / HOST);
    EXPECT_EQ(bridge::read_private_revision_file(dir.path(), HOST), c.expected);
    {
      // The inner block ends the guard's life before the readers below look at the record.
      auto record = registry.record.lock();
      record->active_host_id = HOST;
      record->host_epoch = 3;
      record->host_revision = 2;
    }
    const auto active = bridge::active_video_host(registry);
    // A registered host counts as active only while its PID file is readable. Epoch and revision
    // come from the record, the PID from the file.
    EXPECT_EQ(active.has_value(), c.expected.has_value());
    if (active) {
      EXPECT_EQ(*active, (bridge::ActiveVideoHost{HOST, 3, 2, *c.expected}));
    }
    // The shorter query must agree with the full one in every case, refusals included.
    EXPECT_EQ(bridge::active_host_pid(registry), c.expected);
  }
}

TEST_F(HostFiles, NoActiveHostOrABrokenRegistryMeansNone) {
  write(HOST, "4242");
  // A valid PID file alone is not enough; the registry has to name the host as active.
  EXPECT_FALSE(bridge::active_video_host(registry));
  // The temporary guard lives until the end of this statement, so the lock is free again on the
  // next line.
  registry.record.lock()->active_host_id = HOST;
  // Proves that the registry answers before it is poisoned, so the refusals below come from the
  // poisoning and not from the setup.
  ASSERT_TRUE(bridge::active_video_host(registry));
  try {
    auto record = registry.record.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(bridge::active_video_host(registry));
  EXPECT_FALSE(bridge::active_host_pid(registry));
  EXPECT_FALSE(bridge::read_host_geometry(registry, HOST, 0));
}

// The six lines are the host epoch, the resolution revision, a first width and height, and the
// presented width and height. The last two are what the reader returns. With bounds set, the
// presented size must fit both the bounds and the first size: 1280 is refused under a bound of
// 1024, and also when the first width is 1000. Without bounds, a first size of 640 by 360 is
// accepted for 1280 by 720.
TEST_F(HostFiles, GeometryFilesAreSixCheckedLines) {
  const std::optional<bridge::VideoResolutionBounds> hd = bridge::VideoResolutionBounds{1280, 720};
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<bridge::VideoResolutionBounds> bounds;
    std::optional<bridge::HostGeometry> expected;
    std::uint64_t epoch = 3;  // the registry's and the one asked for
  };
  const bridge::HostGeometry presented{1280, 720};
  // These 23 bytes are padded with leading zeros to test the size limit. With 105 zeros the file
  // has 128 bytes and its first line still reads as 3; with 106 it has 129 and is refused.
  const std::string six = "3\n5\n1920\n1080\n1280\n720\n";
  std::vector<Case> cases{
      {"six lines within the bounds", holding("3\n5\n1920\n1080\n1280\n720\n"), hd, presented},
      {"without the final line end", holding("3\n5\n1920\n1080\n1280\n720"), hd, presented},
      {"carriage returns", holding("3\r\n5\r\n1920\r\n1080\r\n1280\r\n720\r\n"), hd, presented},
      {"leading plus signs", holding("+3\n+5\n1920\n1080\n+1280\n720\n"), hd, presented},
      {"wider than the bounds", holding("3\n5\n1920\n1080\n1280\n720\n"),
       bridge::VideoResolutionBounds{1024, 720}, std::nullopt},
      {"presented larger than the first size", holding("3\n5\n1000\n1080\n1280\n720\n"), hd, std::nullopt},
      {"no bounds: the first size may be smaller", holding("3\n5\n640\n360\n1280\n720\n"), std::nullopt,
       presented},
      {"a seventh line", holding("3\n5\n1920\n1080\n1280\n720\n1\n"), hd, std::nullopt},
      {"an empty middle line", holding("3\n5\n1920\n\n1280\n720\n"), hd, std::nullopt},
      {"five lines", holding("3\n5\n1920\n1080\n1280\n"), hd, std::nullopt},
      {"a zero size", holding("3\n5\n1920\n1080\n0\n720\n"), std::nullopt, std::nullopt},
      {"16385 wide", holding("3\n5\n16385\n1080\n1280\n720\n"), std::nullopt, std::nullopt},
      {"16384 at most", holding("3\n5\n16384\n16384\n16384\n16384\n"), std::nullopt,
       bridge::HostGeometry{16384, 16384}},
      {"the previous epoch's file", holding("2\n5\n1920\n1080\n1280\n720\n"), hd, std::nullopt},
      {"another resolution revision", holding("3\n4\n1920\n1080\n1280\n720\n"), hd, std::nullopt},
      {"asked for another epoch", holding("3\n5\n1920\n1080\n1280\n720\n"), hd, std::nullopt, 4},
      {"a signed number", holding("3\n5\n1920\n1080\n-1280\n720\n"), hd, std::nullopt},
      {"JSON", holding(R"({"width":1280,"height":720})"), hd, std::nullopt},
      {"129 bytes", holding(std::string(129 - six.size(), '0') + six), hd, std::nullopt},
      {"128 bytes", holding(std::string(128 - six.size(), '0') + six), hd, presented},
      {"not UTF-8", holding("3\n5\n1920\n1080\n1280\n720\n\xff"), hd, std::nullopt},
      {"a symbolic link",
       [this](const std::filesystem::path& path) {
         write("elsewhere", "3\n5\n1920\n1080\n1280\n720\n");
         std::filesystem::create_symlink(dir / "elsewhere", path);
       },
       hd, std::nullopt},
      {"missing", [](const std::filesystem::path&) {}, hd, std::nullopt},
  };
  if (can_make_foreign_files())
    cases.push_back({"a file of another user", foreign("3\n5\n1920\n1080\n1280\n720\n"), hd, std::nullopt});
  else
    std::cout << "[ SKIPPED  ] a geometry file of another user needs root to make\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / (HOST + ".geometry"));
    std::filesystem::remove_all(dir / "elsewhere");
    c.make(dir / (HOST + ".geometry"));
    {
      auto record = registry.record.lock();
      // The registry stays at epoch 3 in every case. The epoch of a case changes just the value
      // asked for, so asking for 4 fails although file and registry agree.
      record->host_epoch = 3;
      record->resolution_revision = 5;
      record->resolution_owner_id = HOST;
      record->bounds = c.bounds;
    }
    EXPECT_EQ(bridge::read_host_geometry(registry, HOST, c.epoch), c.expected);
  }

  // Only the resolution owner's file counts, and only for a well-formed name.
  test::write_file(dir / (HOST + ".geometry"), "3\n5\n1920\n1080\n1280\n720\n");
  // The file on disk is valid, so these refusals come from the owner recorded in the registry,
  // first another host and then none.
  registry.record.lock()->resolution_owner_id = "quillmarsh-svp-host-b";
  EXPECT_FALSE(bridge::read_host_geometry(registry, HOST, 3));
  registry.record.lock()->resolution_owner_id.reset();
  EXPECT_FALSE(bridge::read_host_geometry(registry, HOST, 3));
}

TEST(SvpEvents, KeysInThePagesOrderAndNullForAbsentValues) {
  test::FakeShell shell;
  bridge::emit_filter_changed(shell, {HOST, 1, 2, true, "/s.vpy", 3, "k"});
  // An empty record shows the defaults: absent values become JSON null instead of being left out,
  // and enabled is false.
  bridge::emit_filter_changed(shell, {});
  bridge::emit_set_paused(shell, {HOST, 1, 2, false, "k"});
  bridge::emit_set_paused(shell, {std::nullopt, std::nullopt, std::nullopt, true, std::nullopt});
  const auto events = shell.events();
  // Stops the test here on a wrong count, because the loop below indexes the events by position.
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"svp-manager-filter-changed",
       R"({"hostId":"quillmarsh-svp-host-a","hostEpoch":1,"hostRevision":2,"enabled":true,"scriptPath":"/s.vpy",)"
       R"("graphRevision":3,"mediaKey":"k"})"},
      {"svp-manager-filter-changed",
       R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"enabled":false,"scriptPath":null,)"
       R"("graphRevision":null,"mediaKey":null})"},
      {"svp-manager-set-paused",
       R"({"hostId":"quillmarsh-svp-host-a","hostEpoch":1,"hostRevision":2,"paused":false,"mediaKey":"k"})"},
      {"svp-manager-set-paused", R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"paused":true,"mediaKey":null})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].label, std::nullopt);
    EXPECT_EQ(events[i].name, expected[i].first);
    // Compared as text and not as parsed JSON, so a change in the order of keys fails too.
    EXPECT_EQ(events[i].text, expected[i].second);
  }
}

TEST(SvpPoisonLock, OnlyAnExceptionLeavingTheHolderMarksIt) {
  bridge::PoisonLock<int> lock;
  {
    // The exception is thrown and caught while the guard is alive. The guard is then destroyed in
    // normal flow, so the lock stays unmarked.
    auto guard = lock.lock();
    *guard = 3;
    try {
      throw std::runtime_error("caught inside");
    } catch (const std::runtime_error&) {
    }
  }
  {
    auto guard = lock.lock();
    // Releasing early must not count as a failure when the guard is destroyed afterwards.
    guard.unlock();
  }
  EXPECT_FALSE(lock.lock().poisoned());
  try {
    // Here the guard is destroyed by the exception passing through its scope, which sets the mark.
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Locking still succeeds after the poisoning, and the mark is read from the guard.
  auto guard = lock.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 3);  // still reachable; callers decide not to trust it
}

}  // namespace
