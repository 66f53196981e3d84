#include "native_video/commands/runtime.h"

#include <system_error>
#include <utility>

namespace quillmarsh::native_video::commands {

namespace {

constexpr const char* NOT_RUNNING = "native video runtime is not running";

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);  // follows symbolic links
}

}  // namespace

NativeVideoRuntime::NativeVideoRuntime(Sender<RuntimeMessage> sender, std::thread thread)
    : command_sender(std::move(sender)), session_thread(std::move(thread)) {}

NativeVideoRuntime& NativeVideoRuntime::operator=(NativeVideoRuntime&& other) noexcept {
  if (this != &other) {
    shutdown_runtime(std::move(*this));
    command_sender = std::move(other.command_sender);
    session_thread = std::move(other.session_thread);
  }
  return *this;
}

NativeVideoRuntime::~NativeVideoRuntime() {
  if (command_sender) command_sender.send(helper_process::session_message::Shutdown{});
  if (session_thread.joinable()) session_thread.join();
  command_sender.reset();
}

void shutdown_runtime(NativeVideoRuntime runtime) {
  // The destructor of `runtime` does the work.
  (void)runtime;
}

HelperLookup helper_lookup_for(const AppHandle&) { return {}; }

Outcome<std::filesystem::path> find_helper(const HelperLookup& lookup) {
  if (lookup.configured) {
    std::filesystem::path configured(*lookup.configured);
    if (regular_file_at(configured)) return configured;
    return Outcome<std::filesystem::path>::failure("configured native video helper is missing: " +
                                                   configured.string());
  }
  std::vector<std::filesystem::path> candidates;
  if (lookup.resource_dir) {
    candidates.push_back(*lookup.resource_dir / "native-video" / "quillmarsh-native-video");
    candidates.push_back(*lookup.resource_dir / "quillmarsh-native-video");
  }
  if (lookup.executable && lookup.executable->has_parent_path())
    candidates.push_back(lookup.executable->parent_path() / "quillmarsh-native-video");
  if (lookup.build_tree_helper) candidates.push_back(*lookup.build_tree_helper);
  for (const auto& candidate : candidates)
    if (regular_file_at(candidate)) return candidate;
  return Outcome<std::filesystem::path>::failure("native video helper executable was not found");
}

Outcome<StartedRuntime> start_runtime(NativeVideoState&, const AppHandle&) {
  return Outcome<StartedRuntime>::failure(NOT_RUNNING);
}

void stop_runtime_if_current(NativeVideoState&, std::uint64_t) {}

std::optional<std::uint64_t> runtime_owner_generation(NativeVideoState&, std::uint64_t) { return std::nullopt; }

void set_runtime_owner(NativeVideoState&, std::uint64_t, std::uint64_t) {}

Status recover_generation(NativeVideoState&, const AppHandle&, std::uint64_t) { return Status::failure(NOT_RUNNING); }

}  // namespace quillmarsh::native_video::commands
