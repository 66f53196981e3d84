// The process entry's preparation of the environment, before any thread of
// ours exists: safe standard descriptors, the open-file limit, the web view's media-pipeline
// variables, the optional preload hook of that pipeline, and the per-process
// SVP snapshot root with its private video-hosts directory, whose paths reach
// the web view and every child through the environment.
//
// Everything here changes the process environment: call it on the main
// thread before other threads start (tests save and restore what they touch).
#pragma once

#include "svp_manager_bridge/host_context.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace quillmarsh::lib {

// A variable that could not be set or removed; fatal at start-up.
class EnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* WEBKIT_HOOK_LIBRARY = "libquillmarsh-webkit-gst-hook.so";

// Ignores SIGPIPE (writes to closed pipes fail instead of killing us),
// raises the soft open-file limit to the hard one (each client of the HTTP
// server holds a descriptor) and opens /dev/null on whichever of descriptors
// 0, 1 and 2 is closed, so no file we open later lands on a standard
// descriptor. Throws std::system_error when /dev/null cannot be opened.
void prepare_process_entry();

// GST_PLUGIN_FEATURE_RANK, GST_VA_ALL_DRIVERS, LIBVA_DRIVER_NAME and
// GST_GL_PLATFORM get their defaults when absent or not UTF-8;
// __NV_DISABLE_EXPLICIT_SYNC is set to "1" and GDK_BACKEND removed whatever
// they held.
void apply_media_pipeline_defaults();

// QUILLMARSH_GSTREAMER_SVP_DIR when present (even empty), else
// $HOME/.local/lib/quillmarsh when HOME is present, else nothing; joined with
// the hook library's file name.
std::filesystem::path webkit_hook_library_path();

// With QUILLMARSH_ENABLE_WEBKIT_GST_HOOK present (any value): when the hook
// library is an absolute path to a regular file (links followed) owned by the
// effective user and not writable by group or others, it is put first on
// LD_PRELOAD (unless its path holds a ":") and WEBKIT_GST_VIDEO_FILTER is
// set to "identity". Any other library is silently left out.
void apply_webkit_hook();

// TMPDIR (when set, even empty) or "/tmp", joined with
// "quillmarsh-svp-snapshots-<pid>-<random uuid>". Not created here.
std::filesystem::path make_snapshot_root();
// The same name under `temporary`.
std::filesystem::path make_snapshot_root(const std::filesystem::path& temporary);

// Where the control socket lies for a snapshot root.
std::filesystem::path control_path_for(const std::filesystem::path& snapshot_root);

// make_snapshot_root(), unless the control socket inside it would not fit a
// socket address: then the same name under "/tmp", the system's fixed
// temporary directory.
std::filesystem::path choose_snapshot_root();

// The context over a snapshot root: the video-hosts directory inside it, the
// filter file, script file and control socket inside that, fresh records,
// and a fresh trusted graph slot that the snapshot store publishes into.
svp_manager_bridge::SvpHostContext build_svp_host_context(const std::filesystem::path& snapshot_root);

// Publishes the context to child processes: QUILLMARSH_SVP_SNAPSHOT_ROOT,
// WEBKIT_GST_VIDEO_FILTER_FILE, QUILLMARSH_VS_SCRIPT_FILE; prepares the
// video-hosts directory (created, a real directory owned by the effective
// user, mode 0700, stale "active" and "resize-active" removed) and then sets
// QUILLMARSH_MPV_CONTROL_HOST_ROOT and, when QUILLMARSH_ENABLE_NATIVE_SVP is
// exactly "1" and the control path fits a socket address,
// QUILLMARSH_MPV_CONTROL_UPSTREAM_V2 (both removed when the directory cannot
// be prepared); removes QUILLMARSH_MPV_CONTROL_UPSTREAM;
// prepends <home>/.local/lib/quillmarsh to GST_PLUGIN_PATH when a home is
// known.
void export_svp_environment(const svp_manager_bridge::SvpHostContext& context);

// All of the above in order; the context for the setup step. Its snapshot
// store's `published` slot is the trusted graph record that the application
// state is then built with.
svp_manager_bridge::SvpHostContext prepare_start_environment();

// False exactly when QUILLMARSH_DISABLE_SINGLE_INSTANCE is "1".
bool single_instance_enabled();

inline constexpr std::size_t CONFIGURATION_STACK_SIZE = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits
// for it; an exception of `work` is rethrown here. Throws std::system_error
// when the thread cannot be created.
void run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace quillmarsh::lib
