/*
 * Tests the environment that is prepared before the application starts: media defaults, the
 * preload hook, the private directory for video hosts, the instance switch and the state of the
 * process itself. The functions read and write real environment variables, so each test that
 * touches them first registers them for restoring and then sets what it needs. The SVP tests build
 * a context of paths first and export it afterwards, which creates the hosts directory and
 * publishes the paths. Checks that would disturb the test process itself run in a forked child,
 * which reports by pipe or exit status.
 */
#include "app/environment.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

using namespace quillmarsh;
using test::env_value;
using test::ScopedEnv;

namespace {

// Adjacent literals are joined without a separator, so each piece but the last has to end with a
// comma.
constexpr const char* RANKS =
    "vah264dec:MAX,vah265dec:MAX,vaav1dec:MAX,vavp9dec:MAX,nvh264dec:PRIMARY+1,nvh265dec:PRIMARY+1,"
    "nvav1dec:PRIMARY+1,nvvp9dec:PRIMARY+1,avdec_h264:MARGINAL,avdec_h265:MARGINAL";

// Every variable the start-up environment reads or writes, restored after each test.
void keep_start_environment(ScopedEnv& env) {
  // A variable that the start-up code newly reads or writes belongs in this list; otherwise its
  // value leaks into later tests.
  for (const char* name :
       {"GST_PLUGIN_FEATURE_RANK", "GST_VA_ALL_DRIVERS", "LIBVA_DRIVER_NAME", "__NV_DISABLE_EXPLICIT_SYNC",
        "GDK_BACKEND", "GST_GL_PLATFORM", "LD_PRELOAD", "WEBKIT_GST_VIDEO_FILTER", "QUILLMARSH_SVP_SNAPSHOT_ROOT",
        "QUILLMARSH_MPV_CONTROL_UPSTREAM", "WEBKIT_GST_VIDEO_FILTER_FILE", "QUILLMARSH_VS_SCRIPT_FILE",
        "QUILLMARSH_MPV_CONTROL_HOST_ROOT", "QUILLMARSH_MPV_CONTROL_UPSTREAM_V2", "GST_PLUGIN_PATH",
        "QUILLMARSH_GSTREAMER_SVP_DIR", "HOME", "QUILLMARSH_ENABLE_WEBKIT_GST_HOOK", "TMPDIR",
        "QUILLMARSH_ENABLE_NATIVE_SVP", "QUILLMARSH_DISABLE_SINGLE_INSTANCE"})
    env.keep(name);
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission bits together with setuid, setgid and sticky.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A readable value set by the user is kept, even an empty one, and "\xff", which is not valid
// UTF-8, counts as unset. Two variables ignore the user: __NV_DISABLE_EXPLICIT_SYNC becomes "1"
// even from "0", and GDK_BACKEND is removed.
TEST(StartEnvironment, MediaPipelineDefaultsKeepValidValuesAndForceTheTwoFixedOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases{
      {"GST_PLUGIN_FEATURE_RANK", std::nullopt, RANKS},
      {"GST_PLUGIN_FEATURE_RANK", "avdec_h264:MAX", "avdec_h264:MAX"},
      {"GST_VA_ALL_DRIVERS", "0", "0"},
      {"GST_VA_ALL_DRIVERS", std::nullopt, "1"},
      {"GST_VA_ALL_DRIVERS", "\xff", "1"},
      {"GST_VA_ALL_DRIVERS", "", ""},
      {"LIBVA_DRIVER_NAME", std::nullopt, "nvidia"},
      {"LIBVA_DRIVER_NAME", "iHD", "iHD"},
      {"GST_GL_PLATFORM", std::nullopt, "egl"},
      {"GST_GL_PLATFORM", "glx", "glx"},
      {"__NV_DISABLE_EXPLICIT_SYNC", "0", "1"},
      {"__NV_DISABLE_EXPLICIT_SYNC", std::nullopt, "1"},
      {"GDK_BACKEND", "x11", std::nullopt},
      {"GDK_BACKEND", "wayland", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.before.value_or("<unset>"));
    // Created anew for each row, so what one row sets is undone before the next begins.
    ScopedEnv env;
    keep_start_environment(env);
    env.set(c.name, c.before);
    lib::apply_media_pipeline_defaults();
    EXPECT_EQ(env_value(c.name), c.after);
  }
  // Pins the length of the joined text, so a lost comma or entry in the constant above is noticed
  // here.
  EXPECT_EQ(std::string(RANKS).size(), 171u);
}

// Starts with the hook enabled, the hook directory pointing at an empty temporary directory and
// both output variables unset. A test adds a library or changes one condition and then applies the
// hook.
class WebkitHook : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_start_environment(env_);
    env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", dir_.path().string());
    env_.set("LD_PRELOAD", std::nullopt);
    env_.set("WEBKIT_GST_VIDEO_FILTER", std::nullopt);
    // Even "0" enables the hook, because the presence of the variable counts and not its value.
    env_.set("QUILLMARSH_ENABLE_WEBKIT_GST_HOOK", "0");
  }
  std::filesystem::path make_library(const std::filesystem::path& dir, mode_t mode = 0644) {
    std::filesystem::create_directories(dir);
    auto library = dir / lib::WEBKIT_HOOK_LIBRARY;
    // The content is a placeholder; these tests look at the file's kind, owner and mode and do not
    // load it. The mode is set by chmod afterwards, because the umask can change the one a file is
    // created with.
    test::write_file(library, "ELF");
    ::chmod(library.c_str(), mode);
    return library;
  }

  ScopedEnv env_;
  test::TempDir dir_;
};

// The old list is kept byte for byte behind the library. An empty but set list still gets its
// colon, "library:", whereas an unset one gives the library alone.
TEST_F(WebkitHook, AnyValueEnablesAnOwnedLibraryFirstOnThePreloadList) {
  const auto library = make_library(dir_.path());
  struct Case {
    std::optional<std::string> previous;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, library.string()},
                                         {"/usr/lib/libother.so", library.string() + ":/usr/lib/libother.so"},
                                         {"", library.string() + ":"},
                                         {"a::b", library.string() + ":a::b"}}) {
    SCOPED_TRACE(c.previous.value_or("<unset>"));
    env_.set("LD_PRELOAD", c.previous);
    // Cleared for each row, so that "identity" is known to come from this call and not from the
    // row before.
    env_.set("WEBKIT_GST_VIDEO_FILTER", std::nullopt);
    lib::apply_webkit_hook();
    EXPECT_EQ(env_value("LD_PRELOAD"), c.expected);
    EXPECT_EQ(env_value("WEBKIT_GST_VIDEO_FILTER"), "identity");
  }
}

TEST_F(WebkitHook, NothingChangesWithoutTheSwitchOrWithoutATrustedLibrary) {
  // A library that would be accepted is in place, so the missing switch is the sole reason that
  // nothing changes.
  make_library(dir_.path());
  env_.set("QUILLMARSH_ENABLE_WEBKIT_GST_HOOK", std::nullopt);
  lib::apply_webkit_hook();
  EXPECT_EQ(env_value("LD_PRELOAD"), std::nullopt);
  EXPECT_EQ(env_value("WEBKIT_GST_VIDEO_FILTER"), std::nullopt);

  // An empty value is enough to enable the hook; from here on the library alone decides.
  env_.set("QUILLMARSH_ENABLE_WEBKIT_GST_HOOK", "");
  struct Case {
    std::string name;
    // Run inside the loop, just before the hook is applied, and not while the table is built. Each
    // one points the hook directory somewhere else.
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"missing library", [&] { env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", (dir_ / "missing").string()); }},
      {"directory instead of a file",
       [&] {
         // A directory that bears the library's name: the path exists but is no regular file.
         std::filesystem::create_directories(dir_ / "d" / lib::WEBKIT_HOOK_LIBRARY);
         env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", (dir_ / "d").string());
       }},
      {"group-writable library",
       [&] {
         // Mode 0664 differs from the accepted 0644 in the group's write bit alone.
         make_library(dir_ / "g", 0664);
         env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", (dir_ / "g").string());
       }},
      {"world-writable library",
       [&] {
         // Mode 0646 sets the write bit for others and leaves the group's clear, so the two bits
         // are tested separately.
         make_library(dir_ / "w", 0646);
         env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", (dir_ / "w").string());
       }},
      {"empty hook directory: the bare name in the working directory",
       [&] {
         // Even with the library right there, a relative path never enters LD_PRELOAD.
         make_library(std::filesystem::current_path());
         env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", "");
       }},
      {"relative hook directory", [&] { env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", "lib/quillmarsh"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    lib::apply_webkit_hook();
    EXPECT_EQ(env_value("LD_PRELOAD"), std::nullopt);
    EXPECT_EQ(env_value("WEBKIT_GST_VIDEO_FILTER"), std::nullopt);
  }
  // This copy lies in the working directory, outside the temporary one, so it has to be removed by
  // hand.
  std::filesystem::remove(std::filesystem::current_path() / lib::WEBKIT_HOOK_LIBRARY);
}

TEST_F(WebkitHook, ALibraryOfAnotherUserIsLeftOut) {
  // Changing a file's owner needs root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const auto library = make_library(dir_.path());
  ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);
  lib::apply_webkit_hook();
  EXPECT_EQ(env_value("LD_PRELOAD"), std::nullopt);
}

// The colon separates the entries of LD_PRELOAD, so such a path would be read as two. The old list
// is left alone, but the filter is still set.
TEST_F(WebkitHook, AColonInThePathLeavesThePreloadListButSetsTheFilter) {
  const auto dir = dir_ / "with:colon";
  make_library(dir);
  env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", dir.string());
  env_.set("LD_PRELOAD", "/usr/lib/libother.so");
  lib::apply_webkit_hook();
  EXPECT_EQ(env_value("LD_PRELOAD"), "/usr/lib/libother.so");
  EXPECT_EQ(env_value("WEBKIT_GST_VIDEO_FILTER"), "identity");
}

// The hook directory comes first if it is set at all: set but empty, it gives the bare file name
// and HOME is not consulted. HOME counts when the variable is unset, and with neither the bare
// name is left.
TEST_F(WebkitHook, TheLibraryPathFollowsTheHookDirectoryRule) {
  env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", "");
  EXPECT_EQ(lib::webkit_hook_library_path(), lib::WEBKIT_HOOK_LIBRARY);
  env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", std::nullopt);
  env_.set("HOME", "/home/u");
  EXPECT_EQ(lib::webkit_hook_library_path(), "/home/u/.local/lib/quillmarsh/libquillmarsh-webkit-gst-hook.so");
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(lib::webkit_hook_library_path(), lib::WEBKIT_HOOK_LIBRARY);
}

TEST(SnapshotRoot, IsFreshPerStartUnderTheTemporaryDirectory) {
  ScopedEnv env;
  keep_start_environment(env);
  const std::string pid_part = "quillmarsh-svp-snapshots-" + std::to_string(::getpid()) + "-";

  env.set("TMPDIR", "/var/tmp/x");
  auto first = lib::make_snapshot_root();
  auto second = lib::make_snapshot_root();
  EXPECT_EQ(first.parent_path(), "/var/tmp/x");
  EXPECT_EQ(first.filename().string().rfind(pid_part, 0), 0u);
  // The process id is followed by 36 more characters, the part that makes two roots of the same
  // process differ.
  EXPECT_EQ(first.filename().string().size(), pid_part.size() + 36);
  EXPECT_NE(first, second);

  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(lib::make_snapshot_root().parent_path(), "/tmp");
  // Set but empty is not the same as unset: there is no fallback to /tmp, and the root becomes a
  // relative path.
  env.set("TMPDIR", "");
  auto relative = lib::make_snapshot_root();
  EXPECT_TRUE(relative.is_relative());
  EXPECT_EQ(relative.string().rfind(pid_part, 0), 0u);
}

// The root is computed in a forked child and sent back through a pipe, because the two names have
// to come from different processes.
TEST(SnapshotRoot, AnotherProcessGetsAnotherRoot) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, so it runs neither the rest of the test program nor its exit
  // handlers.
  if (child == 0) {
    auto root = lib::make_snapshot_root().string();
    (void)!::write(pipe_fds[1], root.data(), root.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own writing end by now; with that end open, read() would not report
  // the end of the data and the loop would wait forever.
  std::string child_root;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) child_root.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's own process id must be in the name, which shows that it is read at the time of the
  // call and not kept from the parent.
  EXPECT_NE(child_root.find("-" + std::to_string(child) + "-"), std::string::npos);
  EXPECT_NE(child_root, lib::make_snapshot_root().string());
}

// Builds a context on a short root with native SVP switched off. Building it leaves the variables
// alone; tests change the environment or the disk first and then export.
class SvpEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_start_environment(env_);
    env_.set("TMPDIR", tmp_.path().string());
    env_.set("HOME", "/home/u");
    env_.set("GST_PLUGIN_PATH", std::nullopt);
    env_.set("QUILLMARSH_ENABLE_NATIVE_SVP", std::nullopt);
    // A short root, so the control socket's path fits a socket address.
    context_ = lib::build_svp_host_context(tmp_.path() / "root");
  }

  ScopedEnv env_;
  test::TempDir tmp_;
  svp_manager_bridge::SvpHostContext context_;
};

TEST_F(SvpEnvironment, PathsLiveInThePrivateVideoHostsDirectory) {
  const auto hosts = context_.snapshots->root / "video-hosts";
  EXPECT_EQ(context_.video_hosts->hosts_directory, hosts);
  for (const auto& path : {context_.filter_file, context_.script_file, context_.control_path})
    EXPECT_EQ(path.parent_path(), hosts) << path;

  // A leftover of the older variable must be removed by the export, not just ignored.
  env_.set("QUILLMARSH_MPV_CONTROL_UPSTREAM", "/tmp/old");
  lib::export_svp_environment(context_);
  EXPECT_EQ(env_value("QUILLMARSH_SVP_SNAPSHOT_ROOT"), context_.snapshots->root.string());
  EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_UPSTREAM"), std::nullopt);
  EXPECT_EQ(env_value("WEBKIT_GST_VIDEO_FILTER_FILE"), context_.filter_file.string());
  EXPECT_EQ(env_value("QUILLMARSH_VS_SCRIPT_FILE"), context_.script_file.string());
  EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_HOST_ROOT"), hosts.string());
  // Unpublished because the fixture leaves native SVP off.
  EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2"), std::nullopt);

  // lstat does not follow links, so a link to a directory would fail the check below.
  struct stat info {};
  ASSERT_EQ(::lstat(hosts.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(mode_of(hosts), 0700u);
  // The export publishes the names of these two files without creating them.
  EXPECT_FALSE(std::filesystem::exists(context_.filter_file));
  EXPECT_FALSE(std::filesystem::exists(context_.script_file));
}

TEST_F(SvpEnvironment, NativeSvpOnlyForExactlyOne) {
  for (const auto& [value, published] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", false}, {" 1", false}, {"01", false}, {std::nullopt, false}}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    env_.set("QUILLMARSH_ENABLE_NATIVE_SVP", value);
    // Set again for each row, so that a refused value is seen to remove the caller's path and not
    // merely to add none.
    env_.set("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2", "/tmp/caller-set");
    lib::export_svp_environment(context_);
    EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2"),
              published ? std::optional<std::string>(context_.control_path.string()) : std::nullopt);
  }
}

// An existing directory of the same user is reused: its mode goes from 0755 to 0700 and the two
// marker files are deleted, while an unrelated host file stays.
TEST_F(SvpEnvironment, StaleHostFilesGoAndTheModeIsTightened) {
  const auto hosts = context_.video_hosts->hosts_directory;
  std::filesystem::create_directories(hosts);
  ::chmod(hosts.c_str(), 0755);
  test::write_file(hosts / "active", "x");
  test::write_file(hosts / "resize-active", "x");
  test::write_file(hosts / "quillmarsh-svp-host-a", "1");
  lib::export_svp_environment(context_);
  EXPECT_EQ(mode_of(hosts), 0700u);
  EXPECT_FALSE(std::filesystem::exists(hosts / "active"));
  EXPECT_FALSE(std::filesystem::exists(hosts / "resize-active"));
  EXPECT_TRUE(std::filesystem::exists(hosts / "quillmarsh-svp-host-a"));
}

TEST_F(SvpEnvironment, ALinkedOrForeignDirectoryPublishesNoControlPaths) {
  // Switched on, so that the missing control path below can be blamed on the directory.
  env_.set("QUILLMARSH_ENABLE_NATIVE_SVP", "1");
  const auto hosts = context_.video_hosts->hosts_directory;
  std::filesystem::create_directories(hosts.parent_path());
  std::filesystem::create_directories(tmp_ / "elsewhere");
  std::filesystem::create_directory_symlink(tmp_ / "elsewhere", hosts);
  // Taken before the export, because chmod follows links: tightening the mode through the link
  // would change the target's.
  const auto target_mode = mode_of(tmp_ / "elsewhere");
  env_.set("QUILLMARSH_MPV_CONTROL_HOST_ROOT", "/tmp/old");
  lib::export_svp_environment(context_);
  EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_HOST_ROOT"), std::nullopt);
  EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2"), std::nullopt);
  // The filter file is still published; refusing the directory withdraws the control variables
  // only.
  EXPECT_EQ(env_value("WEBKIT_GST_VIDEO_FILTER_FILE"), context_.filter_file.string());
  EXPECT_EQ(mode_of(tmp_ / "elsewhere"), target_mode);

  if (::geteuid() == 0) {
    // Removes the link itself and not its target, which makes room for a real directory with
    // another owner.
    std::filesystem::remove(hosts);
    std::filesystem::create_directory(hosts);
    ASSERT_EQ(::chown(hosts.c_str(), 65534, 65534), 0);
    lib::export_svp_environment(context_);
    EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_HOST_ROOT"), std::nullopt);
  }
}

TEST_F(SvpEnvironment, PluginPathGetsTheHomeLibraryFirst) {
  env_.set("GST_PLUGIN_PATH", "/a:/b");
  lib::export_svp_environment(context_);
  EXPECT_EQ(env_value("GST_PLUGIN_PATH"), "/home/u/.local/lib/quillmarsh:/a:/b");

  env_.set("GST_PLUGIN_PATH", std::nullopt);
  lib::export_svp_environment(context_);
  // With no earlier list there must be no trailing colon.
  EXPECT_EQ(env_value("GST_PLUGIN_PATH"), "/home/u/.local/lib/quillmarsh");

  // An empty HOME falls back to the account's home directory, whatever the hook directory says.
  env_.set("HOME", "");
  env_.set("QUILLMARSH_GSTREAMER_SVP_DIR", "/opt/hook");
  env_.set("GST_PLUGIN_PATH", "/a");
  lib::export_svp_environment(context_);
  // Searched and not compared as a whole, because the account's home directory depends on the
  // machine running the test.
  auto value = env_value("GST_PLUGIN_PATH").value_or("");
  EXPECT_NE(value.find("/.local/lib/quillmarsh:/a"), std::string::npos) << value;
  EXPECT_EQ(value.find("/opt/hook"), std::string::npos);

  // A colon would split this directory into two list entries, so nothing is added and the old list
  // stays.
  env_.set("HOME", "/home/with:colon");
  env_.set("GST_PLUGIN_PATH", "/a");
  lib::export_svp_environment(context_);
  EXPECT_EQ(env_value("GST_PLUGIN_PATH"), "/a");
}

TEST(StartEnvironment, PrepareRunsEveryStepAndPublishesOneRoot) {
  ScopedEnv env;
  keep_start_environment(env);
  test::TempDir tmp;
  env.set("TMPDIR", tmp.path().string());
  env.set("GDK_BACKEND", "x11");
  // The test's temporary directory may be too long for the control socket;
  // the root then lies in /tmp.
  const bool fits = svp_manager_bridge::control_path_fits(lib::control_path_for(lib::make_snapshot_root()));
  // The probe above used a different root, but roots made by one process under the same directory
  // are equally long, so its answer holds for this one too.
  auto context = lib::prepare_start_environment();
  EXPECT_EQ(env_value("QUILLMARSH_SVP_SNAPSHOT_ROOT"), context.snapshots->root.string());
  EXPECT_EQ(context.snapshots->root.parent_path(), fits ? tmp.path() : std::filesystem::path("/tmp"));
  EXPECT_EQ(env_value("GDK_BACKEND"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(context.video_hosts->hosts_directory));
  // A root in /tmp lies outside the test's temporary directory, which would not clean it up.
  if (!fits) std::filesystem::remove_all(context.snapshots->root);
}

TEST(StartEnvironment, ALongTemporaryDirectoryMovesTheRootToTheSystemOne) {
  ScopedEnv env;
  keep_start_environment(env);
  test::TempDir tmp;
  // Long enough that "<root>/video-hosts/mpv-control" cannot be a socket address.
  const auto deep = tmp.path() / std::string(90, 'd');
  // A Linux socket address holds 108 bytes for the path. The 90 bytes of this directory name and
  // the 25 of "quillmarsh-svp-snapshots-" already make 115.
  std::filesystem::create_directories(deep);
  env.set("TMPDIR", deep.string());
  env.set("QUILLMARSH_ENABLE_NATIVE_SVP", "1");
  // Makes sure that the long directory really causes the condition under test.
  ASSERT_FALSE(svp_manager_bridge::control_path_fits(lib::control_path_for(lib::make_snapshot_root())));

  auto context = lib::prepare_start_environment();
  const auto root = context.snapshots->root;
  EXPECT_EQ(root.parent_path(), "/tmp");
  EXPECT_EQ(env_value("QUILLMARSH_SVP_SNAPSHOT_ROOT"), root.string());
  EXPECT_EQ(context.control_path, root / "video-hosts" / "mpv-control");
  EXPECT_TRUE(svp_manager_bridge::control_path_fits(context.control_path));
  EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2"), context.control_path.string());
  std::filesystem::remove_all(root);
}

// Builds the context directly, so the move to /tmp made by prepare_start_environment() does not
// step in.
TEST(StartEnvironment, AControlPathThatStillDoesNotFitIsNotPublished) {
  ScopedEnv env;
  keep_start_environment(env);
  test::TempDir tmp;
  env.set("QUILLMARSH_ENABLE_NATIVE_SVP", "1");
  for (const auto& [length, published] : std::vector<std::pair<std::size_t, bool>>{{8, true}, {120, false}}) {
    SCOPED_TRACE(length);
    auto context = lib::build_svp_host_context(tmp.path() / std::string(length, 'r'));
    // Confirms the assumption about each length; 120 bytes for the root's name alone exceed a
    // socket address.
    ASSERT_EQ(svp_manager_bridge::control_path_fits(context.control_path), published);
    lib::export_svp_environment(context);
    // The hosts directory is published in both cases, since the length limit concerns the socket's
    // path alone.
    EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_HOST_ROOT"), context.video_hosts->hosts_directory.string());
    EXPECT_EQ(env_value("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2"),
              published ? std::optional(context.control_path.string()) : std::nullopt);
  }
}

// The comparison is with the exact text "1". Other spellings of yes, such as "true" or "01", leave
// the single instance on.
TEST(StartEnvironment, SingleInstanceIsOffOnlyForExactlyOne) {
  ScopedEnv env;
  keep_start_environment(env);
  for (const auto& [value, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", false}, {"true", true}, {"yes", true}, {"01", true}, {"", true}, {std::nullopt, true}}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    env.set("QUILLMARSH_DISABLE_SINGLE_INSTANCE", value);
    EXPECT_EQ(lib::single_instance_enabled(), enabled);
  }
}

TEST(ProcessEntry, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  // Done in a child, so that the test program keeps its own standard input and error output.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(2);
    lib::prepare_process_entry();
    struct stat in {}, err {}, null {};
    ::stat("/dev/null", &null);
    // Equal device numbers show that both descriptors refer to /dev/null. signal() returns the
    // previous handler, so getting SIG_IGN back proves that SIGPIPE was already ignored before
    // this call.
    const bool ok = ::fstat(0, &in) == 0 && ::fstat(2, &err) == 0 && in.st_rdev == null.st_rdev &&
                    err.st_rdev == null.st_rdev && ::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked apart from the status, because a child killed by a signal has no exit code to compare.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigurationThread, RunsWithTheAskedStackAndPassesFailuresBack) {
  // Written by the other thread through references and read after the call, which therefore has to
  // wait until the function has finished.
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = ::pthread_self();
  lib::run_on_thread_with_stack(lib::CONFIGURATION_STACK_SIZE, [&] {
    pthread_attr_t attributes;
    ::pthread_getattr_np(::pthread_self(), &attributes);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    other_thread = !::pthread_equal(caller, ::pthread_self());
  });
  // At least the asked size and not exactly it, since the system may give a thread more.
  EXPECT_GE(stack, lib::CONFIGURATION_STACK_SIZE);
  EXPECT_TRUE(other_thread);
  // An exception that leaves a thread's function ends the program, so it has to be caught there
  // and thrown again in the caller with its type intact.
  EXPECT_THROW(lib::run_on_thread_with_stack(lib::CONFIGURATION_STACK_SIZE, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
