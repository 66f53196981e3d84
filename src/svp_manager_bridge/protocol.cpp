/*
 * Turns each line from a control connection into a command, runs it and writes back one answer
 * line. The connection loop splits the byte stream into lines and parses them; the locked step
 * then checks that the connection's host is still active and dispatches the command. Handlers
 * change the shared bridge state and runtime files, but leave their page events in a pending
 * record, which is sent once the transition lock is released. Enabling a graph is the longest
 * path: freeze the script, write the runtime files, commit the snapshot, then update the state.
 */
#include "svp_manager_bridge/protocol.h"

#include "server/blocking.h"
#include "shell/shell.h"
#include "svp_manager_bridge/properties.h"
#include "svp_manager_bridge/snapshots.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <stdexcept>
#include <system_error>

namespace quillmarsh::svp_manager_bridge {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> bridge_log() { return util::log::get("quillmarsh_lib::svp_manager_bridge"); }

// Lines are answered with what the peer sent; text that is not UTF-8 in a
// value the page reported must not make an answer impossible.
std::string compact(const ordered_json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Used to back out of a failed enable, when either file may not exist, so errors are ignored and
// both removals are tried.
void remove_runtime_files(const SvpHostContext& context) {
  std::error_code ignored;
  std::filesystem::remove(context.script_file, ignored);
  std::filesystem::remove(context.filter_file, ignored);
}

// The argument array includes the command name, so in ["set_property","pause",true] the value is
// at index 2. A missing or non-boolean value counts as false, which means playing. With a broken
// bridge state nothing is stored and the event carries no media key, but it is still queued and
// the client still gets success.
CommandAnswer set_pause(const SvpHostContext& context, const ControlRequest& request, PendingEvents& events) {
  const bool paused = request.arguments.size() > 2 && request.arguments[2].is_boolean() &&
                      request.arguments[2].get<bool>();
  PausedChange change;
  change.paused = paused;
  {
    auto state = context.bridge->lock();
    if (!state.poisoned()) {
      state->paused = paused;
      change.media_key = state->media_key;
    }
  }
  fill_host_fields(*context.video_hosts, change.host_id, change.host_epoch, change.host_revision);
  events.paused = std::move(change);
  return json(nullptr);
}

// Expects arguments such as ["vf","add","@svp:vapoursynth=/tmp/a.vpy:4:25"]. Any other action or
// label changes nothing and is answered with success.
CommandAnswer video_filter(const SvpHostContext& context, shell::Shell& shell, const ControlRequest& request,
                           PendingEvents& events) {
  const auto action = command_argument(request, 1);
  const auto label = command_argument(request, 2);
  if (action == "add" && label.starts_with(MANAGER_FILTER_PREFIX))
    return enable_manager_graph(context, label, events);
  if ((action == "del" || action == "remove") && label == "@svp") disable_interpolation_filter(context, shell);
  return json(nullptr);
}

// Called with the transition lock held. Only a refused property read or a failed graph change
// makes an error answer here; unknown commands and writes to properties other than "pause" succeed
// with null data.
CommandAnswer run_command(const SvpHostContext& context, shell::Shell& shell, const ControlRequest& request,
                          PendingEvents& events) {
  const auto& name = request.command;
  if (name == "client_name") return json{{"name", "mpv"}, {"version", "0.41.0"}};
  if (name == "get_property") {
    auto value = property_value(context, command_argument(request, 1), shell);
    if (auto* failure = std::get_if<PropertyFailure>(&value)) return CommandFailure{failure->text};
    return std::get<json>(std::move(value));
  }
  if (name == "set_property") {
    if (command_argument(request, 1) == "pause") return set_pause(context, request, events);
    return json(nullptr);
  }
  if (name == "vf") return video_filter(context, shell, request, events);
  // observe_property and the rest: mpv's answer, and no change messages follow.
  return json(nullptr);
}

}  // namespace

std::optional<ControlRequest> parse_control_request(std::string_view line) {
  auto value = ordered_json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  ControlRequest request;
  if (!value.is_object()) return request;
  // Taken before the command is checked, so a request with a malformed command still gets its own
  // id back.
  if (auto id = value.find("request_id"); id != value.end()) request.request_id = std::move(*id);
  auto command = value.find("command");
  if (command == value.end() || !command->is_array() || command->empty() || !(*command)[0].is_string())
    return request;
  // The name must be copied out before the next line moves the array it lives in.
  request.command = (*command)[0].get<std::string>();
  request.arguments = std::move(*command);
  return request;
}

std::string command_argument(const ControlRequest& request, std::size_t index) {
  if (index >= request.arguments.size() || !request.arguments[index].is_string()) return {};
  return request.arguments[index].get<std::string>();
}

// The ordered object keeps the order in which the keys are added here. Line ends inside strings
// are escaped by the JSON writer, so the one appended at the end is the only one the client sees.
std::string answer_line(const CommandAnswer& answer, const ordered_json& request_id) {
  ordered_json line = ordered_json::object();
  if (const auto* data = std::get_if<json>(&answer)) {
    line["data"] = *data;
    line["error"] = "success";
  } else {
    line["error"] = std::get<CommandFailure>(answer).text;
  }
  line["request_id"] = request_id;
  return compact(line) + "\n";
}

std::optional<std::string> manager_script_path(std::string_view argument) {
  if (!argument.starts_with(MANAGER_FILTER_PREFIX)) return std::nullopt;
  while (argument.starts_with(MANAGER_FILTER_PREFIX)) argument.remove_prefix(MANAGER_FILTER_PREFIX.size());
  // mpv's vapoursynth filter takes "file:buffered-frames:concurrent-frames".
  for (int cut = 0; cut < 2; ++cut) {
    // Cutting from the right keeps colons inside the path when both counts follow:
    // "/tmp/a:b.vpy:4:25" loses "25", then "4", and leaves "/tmp/a:b.vpy".
    const auto colon = argument.rfind(':');
    if (colon == std::string_view::npos) break;
    argument = argument.substr(0, colon);
  }
  return std::string(argument);
}

CommandAnswer enable_manager_graph(const SvpHostContext& context, std::string_view argument, PendingEvents& events) {
  const auto script_path = manager_script_path(argument);
  if (!script_path) return json(nullptr);
  std::error_code status_error;
  // With the error_code overload a path that cannot be examined reads as not a regular file, so it
  // is refused as an invalid parameter instead of throwing.
  if (script_path->empty() || !std::filesystem::is_regular_file(*script_path, status_error))
    return CommandFailure{std::string(INVALID_PARAMETER)};

  auto log = bridge_log();
  PreparedSnapshot prepared;
  try {
    // Done before the bridge lock is taken, so property reads do not wait while the script is
    // read, hashed and written. The transition lock held by the caller keeps other host or graph
    // changes out meanwhile.
    prepared = prepare_snapshot(*context.snapshots, *script_path);
  } catch (const std::exception& error) {
    log->warn("[SVPManager] cannot freeze Manager graph {}: {}", *script_path, error.what());
    return CommandFailure{std::string(COMMAND_ERROR)};
  }

  FilterChange change;
  {
    auto state = context.bridge->lock();
    if (state.poisoned()) {
      log->warn("[SVPManager] cannot enable Manager graph {}: {}", *script_path, BRIDGE_STATE_POISONED);
      return CommandFailure{std::string(COMMAND_ERROR)};
    }
    // The script's hash equals that of the current snapshot and the filter is already on, so there
    // is nothing to write and no event to send. If the filter is off, the same snapshot is reused:
    // the runtime files are written again, but the commit below is skipped.
    if (!prepared.newly_prepared && state->filter_enabled) return json(nullptr);
    // Caught here, with the lock still held: a failed write is an answer,
    // not a broken bridge state.
    try {
      write_runtime_file(context.script_file, prepared.snapshot.path);
      write_runtime_file(context.filter_file, FILTER_ELEMENT);
    } catch (const std::exception& error) {
      remove_runtime_files(context);
      log->warn("[SVPManager] cannot write the runtime files for {}: {}", *script_path, error.what());
      return CommandFailure{std::string(COMMAND_ERROR)};
    }
    // The commit follows the file writes, so a failed write never publishes the new graph. It is
    // made under the bridge lock, which keeps the order of bridge state before snapshot store.
    if (prepared.newly_prepared) {
      try {
        commit_snapshot(*context.snapshots, prepared.snapshot);
      } catch (const std::exception& error) {
        // Without this the runtime files would go on naming a snapshot that was never committed.
        remove_runtime_files(context);
        log->warn("[SVPManager] cannot commit Manager graph revision {}: {}", prepared.snapshot.revision,
                  error.what());
        return CommandFailure{std::string(COMMAND_ERROR)};
      }
    }
    // The state changes only after the files and any commit have succeeded. The stored path is the
    // Manager's own, which the "vf" property then reports back, not the path of the snapshot.
    state->filter_enabled = true;
    state->filter_script_path = *script_path;
    // Read from the frozen copy, so the rate belongs to the enabled revision even if the Manager
    // has rewritten its script since.
    state->estimated_filter_fps = estimated_filter_fps(prepared.snapshot.path, state->container_fps);
    change.media_key = state->media_key;
  }
  log->info("[SVPManager] enabling Manager graph revision {} from {}", prepared.snapshot.revision, *script_path);
  change.enabled = true;
  change.script_path = *script_path;
  change.graph_revision = prepared.snapshot.revision;
  fill_host_fields(*context.video_hosts, change.host_id, change.host_epoch, change.host_revision);
  events.filter = std::move(change);
  return json(nullptr);
}

// An outcome without an answer means the binding is stale, which is different from a command that
// failed. A broken transition lock is thrown and ends the connection in the caller.
RequestOutcome run_control_request(const SvpHostContext& context, shell::Shell& shell, const ControlBinding& binding,
                                   const ControlRequest& request) {
  RequestOutcome outcome;
  auto transition = context.transition->lock();
  if (transition.poisoned()) throw std::runtime_error(std::string(TRANSITION_STATE_POISONED));
  // Checked for every request, with the transition lock held until the command is done, so the
  // active host cannot be switched between the check and the command.
  const auto active = active_video_host(*context.video_hosts);
  if (!active || *active != binding.host || static_cast<std::int64_t>(active->pid) != binding.peer_pid)
    return outcome;
  try {
    // Caught while the transition guard is still in scope: an exception leaving this function
    // would mark that lock broken and make every later request throw.
    outcome.answer = run_command(context, shell, request, outcome.events);
  } catch (const std::exception& error) {
    bridge_log()->warn("[SVPManager] control command {} failed: {}", request.command, error.what());
    outcome.answer = CommandFailure{std::string(COMMAND_ERROR)};
  }
  return outcome;
}

void emit_pending(shell::Shell& shell, const PendingEvents& events) {
  if (events.paused) emit_set_paused(shell, *events.paused);
  if (events.filter) emit_filter_changed(shell, *events.filter);
}

// The context is taken by value, so the coroutine owns a share of the records for as long as it
// runs. The shell and the pool are references and must outlive it.
boost::asio::awaitable<void> handle_control_connection(SvpHostContext context, shell::Shell& shell,
                                                       boost::asio::thread_pool& blocking,
                                                       boost::asio::local::stream_protocol::socket socket,
                                                       ControlBinding binding) {
  auto log = bridge_log();
  std::optional<std::string> failure;
  try {
    std::array<char, CONTROL_READ_BUFFER> buffer;
    std::string pending;
    // Where the next search for a line end starts. If 5000 bytes have come without one, only the
    // bytes after them are searched following the next read.
    std::size_t scanned = 0;
    bool ended = false;
    for (;;) {
      auto line_end = pending.find('\n', scanned);
      if (line_end == std::string::npos) {
        if (ended) {
          // The last line may come without its line end.
          if (pending.empty()) break;
          line_end = pending.size();
        } else {
          scanned = pending.size();
          auto [error, count] =
              co_await socket.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
          if (error == boost::asio::error::eof) {
            // The loop goes round again instead of stopping, so complete lines already buffered
            // are served before the connection ends.
            ended = true;
          } else if (error) {
            failure = error.message();
            break;
          }
          pending.append(buffer.data(), count);
          continue;
        }
      }
      std::string line = pending.substr(0, line_end);
      // Removes the line and its line end: "a\nb" has its line end at 1, so two bytes go and "b"
      // stays. An unterminated last line has no line end to remove, hence the limit to the
      // buffer's size.
      pending.erase(0, std::min(pending.size(), line_end + 1));
      // The rest of the buffer may already hold another full line, so the search starts from the
      // front again.
      scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!util::is_valid_utf8(line)) {
        failure = "stream did not contain valid UTF-8";
        break;
      }
      auto request = parse_control_request(line);
      // Lines that are not JSON, empty ones included, are passed over and the connection stays
      // open, unlike invalid UTF-8, which closes it.
      if (!request) continue;
      if (log->should_log(spdlog::level::debug))
        log->debug("[SVPManager] command {}", compact(request->arguments));

      // Captures by reference, which holds on the pool too, because the coroutine waits for the
      // result before its locals change. Events go out after the locked step has returned, and
      // before the client gets its answer.
      auto serve = [&]() -> std::optional<CommandAnswer> {
        auto outcome = run_control_request(context, shell, binding, *request);
        emit_pending(shell, outcome.events);
        return std::move(outcome.answer);
      };
      // SVP Manager polls properties many times a second: those take a few
      // microseconds under the locks and are served where the line was read.
      // A filter change reads, hashes and syncs files, so it goes to the
      // blocking pool. Either way the locks are taken and released within one
      // call on one thread.
      std::optional<CommandAnswer> answer;
      if (request->command == "vf")
        answer = co_await server::run_blocking(blocking, serve);
      else
        answer = serve();
      // The host it was admitted for is gone: no answer.
      if (!answer) break;
      // A named local, because the buffer given to the write only points at its bytes and they
      // must last until the write completes. The next line is taken up only after that, so answers
      // keep the order of the requests.
      const auto text = answer_line(*answer, request->request_id);
      auto [error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(text),
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) {
        failure = error.message();
        break;
      }
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  {
    auto owner = context.control_owner->lock();
    // The count is lowered only if the record still names this connection's process. With two
    // connections open, the first to end leaves 1 and the second clears the owner.
    if (!owner.poisoned() && owner->has_value() && (*owner)->pid == binding.peer_pid) {
      if ((*owner)->connections <= 1)
        owner->reset();
      else
        --(*owner)->connections;
    }
  }
  if (failure) log->debug("[SVPManager] control connection closed: {}", *failure);
}

}  // namespace quillmarsh::svp_manager_bridge
