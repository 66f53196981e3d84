/*
 * Checks that the program's orderly stop ends in an exit of the fake shell with code 0. The stop
 * is started by an exit request given to handle_run_event, or by spawning shutdown_services
 * directly, and finds the state and the quit flag in the shell's managed state. It runs on the
 * runtime's threads, so wait_for_exits must come before the checks of the flag and the shutdown
 * cell.
 */
#include "app/runtime.h"
#include "app/shutdown.h"

#include "app/state.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// The callback holds a reference to `prevented`, so the caller's bool must outlive the event.
shell::RunEvent exit_request(std::optional<int> code, bool& prevented) {
  shell::RunEvent event;
  event.kind = shell::RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  event.prevent_exit = [&prevented] { prevented = true; };
  return event;
}

TEST(OrderlyStop, AnExitRequestWithoutACodeBecomesTheStop) {
  test::FakeShell shell;
  test::TempDir data;
  auto state = app::AppState::create(data.path(), 8790, 1);
  auto quit = std::make_shared<lib::QuitFlag>();
  shell.state().manage(state);
  shell.state().manage(quit);
  lib::AsyncRuntime runtime(2);

  bool prevented = false;
  auto with_code = exit_request(0, prevented);
  lib::handle_run_event(shell, with_code, runtime.executor());
  shell::RunEvent ready;
  ready.kind = shell::RunEvent::Kind::Ready;
  lib::handle_run_event(shell, ready, runtime.executor());
  // An exit request that carries a code, even 0, goes through untouched, and so does a Ready
  // event.
  EXPECT_FALSE(prevented);

  auto without_code = exit_request(std::nullopt, prevented);
  lib::handle_run_event(shell, without_code, runtime.executor());
  EXPECT_TRUE(prevented);
  ASSERT_TRUE(shell.wait_for_exits(1));
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(quit->quitting.load());
  EXPECT_TRUE(state->shutdown_cell.filled());
}

TEST(OrderlyStop, ConcurrentStopsRunTheStopWorkOnceAndEachAsksToExit) {
  test::FakeShell shell;
  test::TempDir data;
  auto state = app::AppState::create(data.path(), 8790, 1);
  auto quit = std::make_shared<lib::QuitFlag>();
  shell.state().manage(state);
  shell.state().manage(quit);
  lib::AsyncRuntime runtime(4);
  for (int i = 0; i < 8; ++i)
    boost::asio::co_spawn(runtime.executor(), lib::shutdown_services(shell), boost::asio::detached);
  ASSERT_TRUE(shell.wait_for_exits(8));
  // Eight stops share one shutdown cell, yet each must ask for its own exit, so eight zeros are
  // expected.
  EXPECT_EQ(shell.exit_codes(), std::vector<int>(8, 0));
  EXPECT_TRUE(quit->quitting.load());
  EXPECT_TRUE(state->shutdown_cell.filled());
}

TEST(OrderlyStop, WithNothingRegisteredItStillExits) {
  test::FakeShell shell;
  lib::AsyncRuntime runtime(1);
  boost::asio::co_spawn(runtime.executor(), lib::shutdown_services(shell), boost::asio::detached);
  ASSERT_TRUE(shell.wait_for_exits(1));
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
}

}  // namespace
