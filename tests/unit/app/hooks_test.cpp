/*
 * Drives the callbacks from make_hooks by hand against a fake shell; the callback for a second
 * start is present only when the flag passed in is true.
 */
#include "app/environment.h"
#include "app/hooks.h"
#include "app/runtime.h"

#include "support/fake_shell.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

TEST(Hooks, SecondStartsAreHandledOnlyInSingleInstanceMode) {
  lib::AsyncRuntime runtime(1);
  lib::SetupInput input{lib::build_svp_host_context("/tmp/unused"), {}, runtime.executor()};

  EXPECT_FALSE(lib::make_hooks(input, false).on_second_instance);
  auto hooks = lib::make_hooks(input, true);
  ASSERT_TRUE(hooks.on_second_instance);
  ASSERT_TRUE(hooks.setup && hooks.on_window_event && hooks.on_command && hooks.on_run_event);

  test::FakeShell shell;
  auto main = shell.add_window("main");
  hooks.on_second_instance(shell, {"quillmarsh"}, "/");
  EXPECT_EQ(main->operations().front(), "show");

  auto version = shell.invoke(hooks.on_command, "get_app_version");
  EXPECT_EQ(version->value(), "2.1.0");
  // Starts as true, so the false checked below must have been written by the call: a plugin
  // command is reported as not handled here.
  bool handled = true;
  shell.invoke(hooks.on_command, "plugin:window|minimize", shell::Json::object(), &handled);
  EXPECT_FALSE(handled);

  bool prevented = false;
  shell::RunEvent exit_request;
  exit_request.kind = shell::RunEvent::Kind::ExitRequested;
  exit_request.prevent_exit = [&] { prevented = true; };
  hooks.on_run_event(shell, exit_request);
  EXPECT_TRUE(prevented);
  // The exit request is held back first and an exit follows, so the test waits for it before
  // stopping the runtime.
  ASSERT_TRUE(shell.wait_for_exits(1));
  runtime.stop();
}

}  // namespace
