/*
 * Sets up the process and the environment variables that the media libraries and child processes
 * read. prepare_start_environment applies the pipeline defaults and the WebKit hook, picks a
 * snapshot root, builds the host context from it and exports its paths. Since setenv and unsetenv
 * may not run while other threads read the environment, this belongs before threads are started.
 * The process entry setup and the thread helper with a chosen stack size stand apart from that
 * chain.
 */
#include "app/environment.h"

#include "app/startup_config.h"
#include "services/svp/graph_snapshot.h"
#include "util/open_files.h"
#include "util/text.h"
#include "util/uuid.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace quillmarsh::lib {
namespace {

// GStreamer prefers the higher rank: the va decoders come first, the nv ones stand just above
// PRIMARY, and the libav software decoders at MARGINAL remain as a fallback.
constexpr const char* FEATURE_RANKS =
    "vah264dec:MAX,vah265dec:MAX,vaav1dec:MAX,vavp9dec:MAX,nvh264dec:PRIMARY+1,nvh265dec:PRIMARY+1,"
    "nvav1dec:PRIMARY+1,nvvp9dec:PRIMARY+1,avdec_h264:MARGINAL,avdec_h265:MARGINAL";

// Copied at once, because a later setenv or unsetenv may invalidate the pointer getenv returned. A
// variable set to nothing gives an empty text, not nullopt.
std::optional<std::string> read_variable(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

void set_variable(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0)
    throw EnvironmentError(std::string("failed to set environment variable ") + name + "=" + value);
}

void remove_variable(const char* name) {
  if (::unsetenv(name) != 0) throw EnvironmentError(std::string("failed to remove environment variable ") + name);
}

// A value the user set wins, unless it is not valid UTF-8; then it is overwritten like a missing
// one.
void set_default(const char* name, const std::string& value) {
  auto current = read_variable(name);
  if (!current || !util::is_valid_utf8(*current)) set_variable(name, value);
}

// `first`, then the previous value's pieces (kept exactly, empty ones too);
// nothing when `first` holds the separator and so cannot be one entry.
std::optional<std::string> prepend_entry(const std::string& first, const std::optional<std::string>& previous) {
  if (first.find(':') != std::string::npos) return std::nullopt;
  if (!previous) return first;
  return first + ":" + *previous;
}

bool is_trusted_hook(const std::filesystem::path& library) {
  // A relative path would load whatever the working directory of each child
  // holds; a file that others may write would run their code in ours.
  if (!library.is_absolute()) return false;
  // stat follows symbolic links, so owner and mode are those of the file that would be loaded.
  // Mode 0755 passes; 0775 fails on the group write bit.
  struct stat info {};
  if (::stat(library.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the video-hosts directory and makes sure it is ours alone.
bool prepare_video_host_directory(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  struct stat info {};
  // lstat does not follow a link, so a symbolic link in the directory's place is refused before
  // chmod could act on its target.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if (::chmod(dir.c_str(), 0700) != 0) return false;
  // Clears markers left in the directory. A missing one is no error, and a failure to remove one
  // does not change the result.
  std::filesystem::remove(dir / "active", error);
  std::filesystem::remove(dir / "resize-active", error);
  return true;
}

std::filesystem::path home_directory() {
  if (auto home = read_variable("HOME"); home && !home->empty()) return *home;
  return account_home_directory();
}

}  // namespace

void prepare_process_entry() {
  // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  util::raise_open_file_limit();
  // If descriptor 1 were left closed, the next file opened could get that number and receive
  // whatever is printed. Going upwards matters: open returns the lowest free number, which is then
  // normally `fd` itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Most entries yield to a value already set, but __NV_DISABLE_EXPLICIT_SYNC is forced and
// GDK_BACKEND is removed whatever the user chose.
void apply_media_pipeline_defaults() {
  set_default("GST_PLUGIN_FEATURE_RANK", FEATURE_RANKS);
  set_default("GST_VA_ALL_DRIVERS", "1");
  set_default("LIBVA_DRIVER_NAME", "nvidia");
  set_variable("__NV_DISABLE_EXPLICIT_SYNC", "1");
  remove_variable("GDK_BACKEND");
  set_default("GST_GL_PLATFORM", "egl");
}

// With neither variable set, `dir` stays empty. A path that ends up relative is returned as such
// and refused later by is_trusted_hook.
std::filesystem::path webkit_hook_library_path() {
  std::filesystem::path dir;
  if (auto configured = read_variable("QUILLMARSH_GSTREAMER_SVP_DIR"))
    dir = *configured;
  else if (auto home = read_variable("HOME"))
    dir = std::filesystem::path(*home) / ".local" / "lib" / "quillmarsh";
  return dir / WEBKIT_HOOK_LIBRARY;
}

void apply_webkit_hook() {
  // Presence alone turns the hook on: even an empty value or "0" does.
  if (!read_variable("QUILLMARSH_ENABLE_WEBKIT_GST_HOOK")) return;
  const auto library = webkit_hook_library_path();
  if (!is_trusted_hook(library)) return;
  // The dynamic loader reads LD_PRELOAD at program start, so this affects processes started later,
  // not this one. Libraries already listed stay, after ours.
  if (auto preload = prepend_entry(library.string(), read_variable("LD_PRELOAD"))) set_variable("LD_PRELOAD", *preload);
  set_variable("WEBKIT_GST_VIDEO_FILTER", "identity");
}

std::filesystem::path make_snapshot_root(const std::filesystem::path& temporary) {
  // Only composes a name and creates nothing. The process id and the UUID keep the roots of
  // several runs apart.
  return temporary / ("quillmarsh-svp-snapshots-" + std::to_string(::getpid()) + "-" + util::make_uuid_v4());
}

std::filesystem::path make_snapshot_root() { return make_snapshot_root(read_variable("TMPDIR").value_or("/tmp")); }

// Used both to test a root and to fill the context, so the path whose length was checked is the
// one used later.
std::filesystem::path control_path_for(const std::filesystem::path& snapshot_root) {
  return snapshot_root / "video-hosts" / "mpv-control";
}

std::filesystem::path choose_snapshot_root() {
  auto root = make_snapshot_root();
  // Under /tmp, with a five-digit process id and a 36-character UUID, the control path takes 96
  // bytes. A Linux socket address holds 108, the final zero included, so a TMPDIR only somewhat
  // longer no longer fits.
  if (svp_manager_bridge::control_path_fits(control_path_for(root))) return root;
  // A long TMPDIR would leave a socket path that bind refuses, and the web
  // view's hook could never connect.
  return make_snapshot_root("/tmp");
}

svp_manager_bridge::SvpHostContext build_svp_host_context(const std::filesystem::path& snapshot_root) {
  svp_manager_bridge::SvpHostContext context;
  context.snapshots->root = snapshot_root;
  context.snapshots->published = std::make_shared<services::svp::SvpGraphSlot>();
  context.video_hosts->hosts_directory = snapshot_root / "video-hosts";
  const auto& hosts = context.video_hosts->hosts_directory;
  context.filter_file = hosts / "svp-filter";
  context.script_file = hosts / "svp-script";
  context.control_path = control_path_for(snapshot_root);
  return context;
}

void export_svp_environment(const svp_manager_bridge::SvpHostContext& context) {
  set_variable("QUILLMARSH_SVP_SNAPSHOT_ROOT", context.snapshots->root.string());
  // Children inherit the environment, so a value this process itself inherited would otherwise be
  // passed on to them.
  remove_variable("QUILLMARSH_MPV_CONTROL_UPSTREAM");
  set_variable("WEBKIT_GST_VIDEO_FILTER_FILE", context.filter_file.string());
  set_variable("QUILLMARSH_VS_SCRIPT_FILE", context.script_file.string());

  // Unlike the hook's switch, this one needs exactly "1"; "true" or an empty value leaves native
  // SVP off.
  const bool native_svp = read_variable("QUILLMARSH_ENABLE_NATIVE_SVP") == std::optional<std::string>("1");
  const auto& hosts = context.video_hosts->hosts_directory;
  if (prepare_video_host_directory(hosts)) {
    set_variable("QUILLMARSH_MPV_CONTROL_HOST_ROOT", hosts.string());
    // A path that does not fit a socket address is never handed out: the
    // bridge says why it does not listen.
    if (native_svp && svp_manager_bridge::control_path_fits(context.control_path))
      set_variable("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2", context.control_path.string());
    else
      remove_variable("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2");
  } else {
    // Without a private directory the outside hosts get no control paths at all.
    remove_variable("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2");
    remove_variable("QUILLMARSH_MPV_CONTROL_HOST_ROOT");
  }

  const auto home = home_directory();
  if (!home.empty()) {
    const auto plugins = (home / ".local" / "lib" / "quillmarsh").string();
    if (auto value = prepend_entry(plugins, read_variable("GST_PLUGIN_PATH"))) set_variable("GST_PLUGIN_PATH", *value);
  }

  // A filter or script file already at these paths is removed so that a reader does not take it
  // for current. Absent files are no error.
  std::error_code ignored;
  std::filesystem::remove(context.filter_file, ignored);
  std::filesystem::remove(context.script_file, ignored);
}

// The hook and the root come before the export, which needs the finished context. A variable that
// cannot be set or removed throws EnvironmentError and ends the preparation halfway, with earlier
// changes left in place.
svp_manager_bridge::SvpHostContext prepare_start_environment() {
  apply_media_pipeline_defaults();
  apply_webkit_hook();
  auto context = build_svp_host_context(choose_snapshot_root());
  set_variable("QUILLMARSH_SVP_SNAPSHOT_ROOT", context.snapshots->root.string());
  export_svp_environment(context);
  return context;
}

// An unset variable compares unequal to "1", so single instance is the default and only the exact
// text "1" turns it off.
bool single_instance_enabled() { return read_variable("QUILLMARSH_DISABLE_SINGLE_INSTANCE") != "1"; }

// Blocks until `work` has finished, which is why the job can live on this stack and be passed by
// pointer. If the thread cannot be created, `work` does not run and std::system_error is thrown.
void run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } job{&work, nullptr};

  pthread_attr_t attributes;
  if (int error = ::pthread_attr_init(&attributes); error != 0) throw std::system_error(error, std::generic_category());
  // pthread calls return their error code instead of setting errno. A refused size, such as one
  // below the system minimum, skips the creation and is thrown after the attributes are destroyed.
  int error = ::pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0)
    error = ::pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          auto* running = static_cast<Job*>(argument);
          try {
            (*running->work)();
          } catch (...) {
            // An exception that left the thread's start function would end the process, so it is
            // stored here and rethrown in the caller after the join.
            running->failure = std::current_exception();
          }
          return nullptr;
        },
        &job);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category());
  ::pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace quillmarsh::lib
