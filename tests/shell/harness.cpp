/*
 * Builds a start-up context from the build's configuration and icon around the address of the
 * page's table, so the page must outlive it.
 */
#include "harness.h"

namespace quillmarsh::test {

shell::StartupContextPtr test_context(const FixtureUi& page, bool with_windows) {
  auto config = config::shell_config();
  if (!with_windows) config.windows.clear();
  return shell::StartupContextPtr(
      new shell::StartupContext{std::move(config), &page.table(), config::default_window_icon()});
}

}  // namespace quillmarsh::test
