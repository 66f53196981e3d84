/*
 * Walks one autostart entry through its life in a temporary directory: the path is derived first,
 * then handed to enable, is_enabled and disable, so every step acts on the same file.
 */
#include "shell/autostart.h"

#include "support/temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(Autostart, EnableWritesAnEntryForTheExecutableAndDisableRemovesIt) {
  test::TempDir dir;
  const auto entry = shell::autostart::entry_path(dir.path(), "Hollowmere");
  EXPECT_EQ(entry, dir / "autostart" / "Hollowmere.desktop");
  EXPECT_FALSE(shell::autostart::is_enabled(entry));

  // The space, the double quote and the dollar sign have meanings of their own in an Exec line;
  // written without quoting, this path would be split or misread.
  const std::filesystem::path executable = "/opt/Hollow mere/bin/quill\"marsh$1";
  shell::autostart::enable(entry, "Hollowmere", executable);
  EXPECT_TRUE(shell::autostart::is_enabled(entry));

  // Read back with the desktop-entry rules: the Exec line names the executable.
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  gchar* type = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
  int argc = 0;
  gchar** argv = nullptr;
  // Reading the key removed the key file's escapes and this removes the shell-style quoting, so
  // one argument equal to the path shows that both layers were written.
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr));
  EXPECT_EQ(argc, 1);
  EXPECT_STREQ(argv[0], executable.c_str());
  EXPECT_STREQ(type, "Application");
  g_strfreev(argv);
  g_free(type);
  g_free(exec);
  g_key_file_free(file);

  shell::autostart::disable(entry);
  EXPECT_FALSE(shell::autostart::is_enabled(entry));
  shell::autostart::disable(entry);  // already off: nothing to do
}
