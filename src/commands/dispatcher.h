// The desktop command dispatcher: the one handler of every command the page
// invokes by name. It knows 41 names; each is answered exactly once, either
// inline (inside the call) or by a task on the async runtime (work that
// waits goes on from there to the blocking pool).
#pragma once

#include "shell/shell.h"

#include <boost/asio/any_io_executor.hpp>

#include <span>
#include <string_view>

namespace quillmarsh::commands {

// The 41 command names.
std::span<const std::string_view> command_names();

// Handles `invocation` when its name is one of the 41 (byte for byte); false
// otherwise, without answering (the shell then rejects the call itself).
// Spawned commands run on `runtime` and answer from there.
bool dispatch_command(shell::Shell& shell, shell::Invocation invocation, const boost::asio::any_io_executor& runtime);

}  // namespace quillmarsh::commands
