// Where the runtime finds the helper program: the configured path alone when the variable is set, otherwise
// the first regular file among the resource directory's two places and the program's own directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/runtime.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmarsh::native_video::commands {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, since a case may name a file several levels down. The
// permissions come last: a mode without write access, such as owner_read, set before the write
// could make the write fail.
void touch(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

TEST(NativeVideoRuntimeLookup, CandidatesAndTheConfiguredPath) {
  test::TempDir dir;
  const auto resources = dir / "resources";
  const auto nested = resources / "native-video" / "quillmarsh-native-video";
  const auto flat = resources / "quillmarsh-native-video";
  const auto beside = dir / "bin" / "quillmarsh-native-video";
  const auto executable = dir / "bin" / "quillmarsh";
  const auto link = dir / "link-to-helper";
  const auto build_tree = dir / "build" / "quillmarsh-native-video";

  struct Case {
    const char* name;
    std::vector<fs::path> files;  // made before the lookup
    std::vector<fs::path> directories;
    HelperLookup lookup;
    std::string expected;  // a path, or the error text
  };
  // The fields are, in order, the configured path, the resource directory, the program's own path
  // and the build tree's helper. An empty optional takes that place out of the search.
  HelperLookup all{std::nullopt, resources, executable, std::nullopt};
  // Starts from the full set of candidates, so a configured path that fails has others to fall
  // back on, and the expected error shows that they are not used.
  auto configured = [&](std::string value) {
    HelperLookup lookup = all;
    lookup.configured = std::move(value);
    return lookup;
  };
  HelperLookup no_resources{std::nullopt, std::nullopt, executable, std::nullopt};
  HelperLookup nothing{};
  HelperLookup with_build_tree{std::nullopt, resources, executable, build_tree};

  // Files further down the search order are often present as well, so a change of order is
  // noticed: with nested, flat and beside all there, nested has to win; without nested, flat does.
  const std::vector<Case> cases = {
      {"empty variable ignores candidates", {nested}, {}, configured(""), "configured native video helper is missing: "},
      {"variable naming a directory", {nested}, {dir / "a-dir"}, configured((dir / "a-dir").string()),
       "configured native video helper is missing: " + (dir / "a-dir").string()},
      {"variable naming nothing", {}, {}, configured((dir / "absent").string()),
       "configured native video helper is missing: " + (dir / "absent").string()},
      {"variable naming a link to a file", {beside}, {}, configured(link.string()), link.string()},
      {"the nested place wins", {nested, flat, beside}, {}, all, nested.string()},
      {"then the resource directory itself", {flat, beside}, {}, all, flat.string()},
      {"then beside the program", {beside}, {}, all, beside.string()},
      {"a directory is skipped", {flat}, {nested}, all, flat.string()},
      {"no resource directory", {nested, beside}, {}, no_resources, beside.string()},
      {"nothing at all", {}, {}, nothing, "native video helper executable was not found"},
      {"none of them is there", {}, {}, all, "native video helper executable was not found"},
      {"the build tree comes last", {build_tree}, {}, with_build_tree, build_tree.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. A nested helper left by an earlier case would
    // otherwise win in the next one and hide its result.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    for (const auto& file : c.files) touch(file);
    for (const auto& directory : c.directories) fs::create_directories(directory);
    // The link is made here because files and directories can't describe one. The case is picked
    // by its name, so this text has to stay equal to the one in the table.
    if (std::string(c.name) == "variable naming a link to a file") fs::create_symlink(beside, link);
    auto found = find_helper(c.lookup);
    EXPECT_EQ(found ? found->string() : found.error(), c.expected);
  }
}

TEST(NativeVideoRuntimeLookup, AFileWithoutTheExecuteBitIsStillChosen) {
  test::TempDir dir;
  // The temporary directory itself serves as the resource directory, so the nested place starts
  // right under it. The file is readable only, and the lookup still has to return it instead of
  // the not-found error.
  touch(dir / "native-video" / "quillmarsh-native-video", fs::perms::owner_read);
  auto found = find_helper(HelperLookup{std::nullopt, dir.path(), std::nullopt, std::nullopt});
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), dir / "native-video" / "quillmarsh-native-video");
}

TEST(NativeVideoRuntimeLookup, TheProcessSuppliesTheVariableTheResourceDirectoryAndItsOwnPath) {
  test::TempDir dir;
  test::FakeShell shell;
  shell.set_resource_dir(dir.path());
  const AppHandle app = app_handle(shell);
  {
    // Unsets the variable for this block, so a value in the environment of the test run can't
    // reach the lookup.
    test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", std::nullopt);
    const auto lookup = helper_lookup_for(app);
    EXPECT_FALSE(lookup.configured.has_value());
    EXPECT_EQ(lookup.resource_dir, dir.path());
    ASSERT_TRUE(lookup.executable.has_value());
    EXPECT_EQ(*lookup.executable, fs::read_symlink("/proc/self/exe"));
#ifdef QUILLMARSH_BUILD_TREE_NATIVE_VIDEO_HELPER
    // A development build also looks where its own build tree puts the helper.
    ASSERT_TRUE(lookup.build_tree_helper.has_value());
    EXPECT_EQ(*lookup.build_tree_helper, fs::path(QUILLMARSH_BUILD_TREE_NATIVE_VIDEO_HELPER));
    EXPECT_EQ(lookup.build_tree_helper->filename(), "quillmarsh-native-video");
#else
    // Every other build leaves the build tree out.
    EXPECT_FALSE(lookup.build_tree_helper.has_value());
#endif
  }
  {
    test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", "");
    // A variable that is set has to arrive as a present value, because find_helper treats a
    // present value as the sole candidate.
    EXPECT_EQ(helper_lookup_for(app).configured, std::optional<std::string>(""));
  }
}

}  // namespace
}  // namespace quillmarsh::native_video::commands
