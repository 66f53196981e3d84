// Helpers for tests that run the real shell: the start-up context around the
// fixture page, and (reports.h) what the test page reports through the
// `test_report` program command, work run on the main loop and the X tools.
#pragma once

#include "shell/page_fixture.h"
#include "shell/reports.h"
#include "shell/shell.h"
#include "shell/startup_context.h"

namespace quillmarsh::test {

// The configuration of the build around `page`; `with_windows` false leaves
// out the main window (tests that need no web view).
shell::StartupContextPtr test_context(const FixtureUi& page, bool with_windows = true);

}  // namespace quillmarsh::test
