/*
 * Runs the application's life from the first GTK command line to the exit code. The first process
 * builds the web context, registers the schemes, creates the windows and then calls the program's
 * setup and ready hooks; a later start only passes its arguments on. Exit requests meet in
 * request_exit, where a hook may refuse, and otherwise go on to finish, which saves geometry,
 * destroys the windows and stops the loop. Calls from other threads reach GTK through the
 * MainThread object, while the window list is shared under a mutex and handed out as copies.
 */
#include "shell/application.h"

#include "shell/app_scheme.h"
#include "shell/asset_scheme.h"
#include "shell/ipc.h"
#include "shell/page_events.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/http.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "util/log.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quillmarsh::shell {

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::shell"); }

// The process's own argument vector, as the single-instance hand-off sends it.
std::vector<std::string> process_arguments() {
  // Each argument in this file ends with a NUL byte, so "app\0--x\0" gives "app" and "--x", and an
  // empty argument between two others is kept. The final NUL leaves at equal to the size, which
  // adds no extra entry.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (arguments.empty()) arguments.emplace_back("quillmarsh");
  return arguments;
}

// The test hook: the script named by QUILLMARSH_TEST_PAGE_SCRIPT, if any.
std::optional<std::string> read_test_page_script() {
  const char* path = std::getenv(TEST_PAGE_SCRIPT_VARIABLE);
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The stream in is tested, not text: a file that failed to open leaves it failed, while an empty
  // file only fails the writing side and gives an empty script.
  if (!in) {
    logger()->warn("[Shell] {} names no readable file: {}", TEST_PAGE_SCRIPT_VARIABLE, path);
    return std::nullopt;
  }
  logger()->warn("[Shell] {} is set: a test script runs in the app's pages", TEST_PAGE_SCRIPT_VARIABLE);
  return text.str();
}

// WebKit's default budget for a web process is most of the machine's memory
// (up to 3 GB), so the page never feels pressure and keeps every decoded
// picture and script heap it ever made: after scrolling a large gallery it
// sits at several hundred megabytes for good. With a budget of its own the
// page starts giving caches back once it holds a third of it, and does so
// harder past half; what is on screen is always kept.
constexpr unsigned WEB_PROCESS_MEMORY_LIMIT_MB = 512;

// The limit has to be passed while the context is constructed, as the property cannot be set
// later. The context keeps its own copy, so the settings are freed here. With 512 MB, a third is
// about 170 MB and half is 256 MB.
WebKitWebContext* make_web_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, WEB_PROCESS_MEMORY_LIMIT_MB);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

}  // namespace

// The path of the window-state file reads context_, not the parameter, which has been moved from
// by then; this relies on context_ being declared before window_states_.
Application::Application(StartupContextPtr context, Hooks hooks)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      main_(std::make_shared<MainThread>()),
      bridge_token_(ipc::new_token()),
      plugins_(build_plugin_registry()),
      http_(std::make_unique<HttpFetches>()),
      window_states_(std::filesystem::path(g_get_user_config_dir()) / context_->config.identifier /
                     WINDOW_STATE_FILENAME),
      test_page_script_(read_test_page_script()) {}

Application::~Application() {
  tray_.reset();
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  if (web_context_) g_object_unref(web_context_);
  if (gtk_app_) g_object_unref(gtk_app_);
}

int Application::run() {
  int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // Without a hook for second starts the process does not claim the identifier, so several
  // instances can run side by side.
  if (!hooks_.on_second_instance) flags |= G_APPLICATION_NON_UNIQUE;
  const auto& identifier = context_->config.identifier;
  if (!g_application_id_is_valid(identifier.c_str()))
    throw std::runtime_error("not a valid application identifier: " + identifier);
  gtk_app_ = gtk_application_new(identifier.c_str(), static_cast<GApplicationFlags>(flags));
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(&Application::on_command_line), this);

  auto arguments = process_arguments();
  // These pointers refer to the strings in arguments, which must therefore stay unchanged until
  // the run call returns.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(gtk_app_), static_cast<int>(arguments.size()), argv.data());
  main_->close();
  // A process that became the primary answers the code given to finish; one that only handed its
  // start over answers GLib's status.
  return started_ ? exit_code_ : status;
}

// Runs in the primary process for its own start and for later ones. The returned 0 becomes the
// exit status of the process that sent the command line.
int Application::on_command_line(GtkApplication*, GApplicationCommandLine* command_line, Application* self) {
  if (!g_application_command_line_get_is_remote(command_line)) {
    if (!self->started_) self->start_primary();
    return 0;
  }
  // A second start: hand its arguments and working directory to the program;
  // the second process ends as soon as this returns.
  int count = 0;
  gchar** arguments = g_application_command_line_get_arguments(command_line, &count);
  std::vector<std::string> argv(arguments, arguments + count);
  g_strfreev(arguments);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (self->hooks_.on_second_instance && !self->finishing_)
    self->hooks_.on_second_instance(*self, std::move(argv), cwd ? cwd : "");
  return 0;
}

void Application::start_primary() {
  started_ = true;
  // Keeps the loop running even with no window open, as when the program lives in the tray; finish
  // gives the hold back.
  g_application_hold(G_APPLICATION(gtk_app_));
  // A logout or Ctrl+C asks for an exit without a code, which the program
  // answers with its orderly stop, so its children do not outlive it.
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, &Application::on_stop_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, &Application::on_stop_signal, this));

  web_context_ = make_web_context();
  // Both schemes are registered before the first window is created, so its page can already be
  // loaded through them.
  app_scheme::register_scheme(web_context_, *context_);
  asset_scheme::register_scheme(web_context_, asset_scope_);

  for (const auto& config : context_->config.windows) {
    if (!config.create) continue;
    auto window = ShellWindow::create(*this, config);
    gtk_window_set_application(window->gtk_window(), gtk_app_);
    // Locked only for the insertion, so the mutex is not held while a window is being created.
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(std::move(window));
  }

  // Runs after the windows are in the list, so the hook can find them by label. If it throws, the
  // process ends with 101 and the ready event is not sent.
  if (hooks_.setup) {
    try {
      hooks_.setup(*this);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error.what());
      finish(101);
      return;
    }
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, ready);
}

// GLib calls this from the main loop, not inside the signal handler, so ordinary code may run.
// Keeping the source lets a second signal ask again after a refused exit.
int Application::on_stop_signal(void* self) {
  static_cast<Application*>(self)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

void Application::request_exit(std::optional<int> code) {
  if (finishing_) return;
  bool prevented = false;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  // The callback writes to a local variable, so a hook must call it before it returns.
  event.prevent_exit = [&prevented] { prevented = true; };
  if (hooks_.on_run_event) hooks_.on_run_event(*this, event);
  if (!prevented) finish(code.value_or(0));
}

// Works on a copy of the list, so the mutex is free while the windows are queried. If two windows
// share a label, the first one's geometry is kept.
std::map<std::string, WindowGeometry> Application::current_geometries() const {
  std::map<std::string, WindowGeometry> current;
  for (const auto& window : windows())
    if (window->alive()) current.emplace(window->label_text(), window->geometry());
  return current;
}

void Application::finish(int code) {
  if (finishing_) return;
  // Set before the windows are destroyed, so that window_destroyed does not request another exit
  // when the last one goes, and a repeated call returns at once.
  finishing_ = true;
  exit_code_ = code;
  // A window hidden to the tray keeps the state saved when it was hidden;
  // saving it now would make the next start open without a window.
  auto current = current_geometries();
  std::erase_if(current, [](const auto& entry) { return !entry.second.visible; });
  // Must come before the windows are destroyed, since only live ones report a geometry. If all of
  // them are hidden, nothing is written.
  if (!current.empty()) window_states_.save(current, WINDOW_STATE_FLAGS);

  tray_.reset();
  // Loops over a copy, because destroying a window can remove it from windows_ through
  // window_destroyed.
  for (const auto& window : windows())
    if (window->alive()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
  RunEvent exit_event;
  exit_event.kind = RunEvent::Kind::Exit;
  exit_event.exit_code = code;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, exit_event);
  for (unsigned source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  g_application_release(G_APPLICATION(gtk_app_));
  g_application_quit(G_APPLICATION(gtk_app_));
}

void Application::dispatch_window_event(ShellWindow& window, WindowEvent& event) {
  if (hooks_.on_window_event) hooks_.on_window_event(*this, window, event);
}

void Application::window_destroyed(const ShellWindow& window) {
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& entry) { return entry.get() == &window; });
    none_left = windows_.empty();
  }
  // With its last window gone the shell asks to exit; the program may refuse
  // (it lives on in the tray) or let it end.
  if (none_left && !finishing_) main_->post([this] { request_exit(std::nullopt); });
}

std::vector<std::shared_ptr<ShellWindow>> Application::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

std::shared_ptr<ShellWindow> Application::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& window : windows_)
    if (window->label_text() == label) return window;
  return nullptr;
}

std::shared_ptr<Window> Application::window(std::string_view label) { return find_window(label); }

// Calls eval before looking at delivered: the other order would skip the remaining windows after
// one failure. With no windows the answer is true.
bool Application::emit(std::string_view event, const Json& payload) {
  const auto script = page_events::dispatch_script(event, payload);
  bool delivered = true;
  for (const auto& window : windows()) delivered = window->eval(script) && delivered;
  return delivered;
}

bool Application::emit_json_text(std::string_view event, const std::string& text) {
  const auto script = page_events::dispatch_script_text(event, text);
  bool delivered = true;
  for (const auto& window : windows()) delivered = window->eval(script) && delivered;
  return delivered;
}

// On the main thread the task has finished when this returns; from another thread true only means
// that it was queued.
bool Application::dispatch_to_main(std::function<void()> task) {
  if (main_->is_current()) {
    task();
    return true;
  }
  return main_->post(std::move(task));
}

// A label that matches no window still gives true, as nothing failed to be delivered.
bool Application::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  const auto script = page_events::dispatch_script(event, payload);
  bool delivered = true;
  for (const auto& window : windows())
    if (window->label_text() == label) delivered = window->eval(script) && delivered;
  return delivered;
}

bool Application::save_window_state(unsigned flags) {
  // Geometry is read on the main thread while the caller waits; if the loop can no longer run the
  // task, the answer is false. Unlike finish, this includes hidden windows.
  return main_->call([this, flags] { return window_states_.save(current_geometries(), flags); }).value_or(false);
}

void Application::create_tray(TrayIcon icon) {
  // An exception is carried back as text and thrown again on the calling thread: an empty string
  // means success, and no value at all means the task did not run. Capturing icon by reference
  // works because the call waits for the result.
  auto failure = main_->call([this, &icon]() -> std::string {
    try {
      tray_.reset();
      tray_ = Tray::create(std::move(icon), context_->config.identifier);
      return {};
    } catch (const std::exception& error) {
      return error.what();
    }
  });
  if (!failure) throw std::runtime_error("the shell's main loop has ended");
  if (!failure->empty()) throw std::runtime_error(*failure);
}

std::optional<PickedFile> Application::pick_file(const std::vector<FileDialogFilter>& filters) {
  // Waiting here on the main thread would block the very loop that has to show the dialog.
  if (main_->is_current()) throw std::logic_error("pick_file waits for the user: never call it on the main thread");
  struct Outcome {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<PickedFile> picked;
  };
  // Shared by the waiter and the dialog's callback, so an answer that arrives after the waiter has
  // given up still has a valid place to go.
  auto outcome = std::make_shared<Outcome>();
  // The waiting below may outlast the application object; keep the loop's handle.
  const auto main_thread = main_;
  const bool shown = main_thread->post([this, filters, outcome] {
    auto main = find_window("main");
    // A hidden main window, for instance one in the tray, is not used as the parent.
    GtkWindow* parent = main && main->is_visible() ? main->gtk_window() : nullptr;
    plugins::open_one_file(parent, filters, [outcome](std::optional<PickedFile> picked) {
      std::lock_guard lock(outcome->mutex);
      outcome->picked = std::move(picked);
      outcome->done = true;
      outcome->answered.notify_all();
    });
  });
  if (!shown) return std::nullopt;
  std::unique_lock lock(outcome->mutex);
  // A dialog still open when the loop ends never answers; stop waiting then.
  while (!outcome->answered.wait_for(lock, std::chrono::milliseconds(200), [&] { return outcome->done; }))
    if (main_thread->is_closed()) return std::nullopt;
  return std::move(outcome->picked);
}

// The folder of the running executable, so "/opt/app/bin/app" gives "/opt/app/bin". The error_code
// form reports a failed read as nullopt instead of throwing.
std::optional<std::filesystem::path> Application::resource_dir() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  return executable.parent_path();
}

std::filesystem::path Application::log_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / context_->config.identifier / "logs";
}

// Normally only queues the request, so this returns before the exit and a hook may still refuse
// it. If the loop takes no more tasks, the process ends here.
void Application::exit(int code) {
  if (main_->post([this, code] { request_exit(code); })) return;
  logger()->error("[Shell] the exit request cannot reach the main loop; ending the process with {}", code);
  // _Exit runs no destructors or exit handlers and need not flush open streams, so buffered output
  // is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quillmarsh::shell
