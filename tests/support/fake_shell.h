// A window shell for tests of the program's side: it keeps windows by label
// and records what the program asks of them and of the shell (window
// operations, scripts, events, window-state saves, the tray, exit requests,
// file dialogs). Thread-safe: commands and the orderly stop use it from the
// runtime's threads.
#pragma once

#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::test {

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  bool show() override { return record("show"); }
  bool hide() override { return record("hide"); }
  bool unminimize() override { return record("unminimize"); }
  bool set_focus() override { return record("focus"); }
  std::optional<shell::PhysicalSize> inner_size() override;
  bool set_size(shell::PhysicalSize size) override;
  bool eval(const std::string& script) override;
  bool set_hardware_acceleration_on_demand() override { return record("hardware_acceleration_on_demand"); }
  bool dismiss_tooltip() override { return record("dismiss_tooltip"); }
  std::optional<std::string> monitor_name() override;

  // Operations in call order: "show", "hide", "unminimize", "focus",
  // "size 1281x800", "eval", "hardware_acceleration_on_demand", "dismiss_tooltip".
  std::vector<std::string> operations() const;
  std::vector<std::string> scripts() const;
  void set_inner_size(std::optional<shell::PhysicalSize> size);
  // What monitor_name() answers (nothing until set).
  void set_monitor_name(std::optional<std::string> name);

 private:
  bool record(std::string operation);

  std::string label_;
  mutable std::mutex mutex_;
  std::optional<shell::PhysicalSize> size_ = shell::PhysicalSize{1280, 800};
  std::optional<std::string> monitor_name_;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
};

struct EmittedEvent {
  std::optional<std::string> label;  // nothing: to every window
  std::string name;
  shell::Json payload;
  // The payload's own text when it came through emit_json_text.
  std::optional<std::string> text;
};

struct RecordingResponder : shell::Responder {
  void resolve(shell::Json value) override;
  void reject(std::string message) override;
  // Keeps the text as well, so tests see which way the answer came.
  void resolve_json_text(std::string text) override;

  // Waits up to `within` for the answer; false when none came.
  bool wait(std::chrono::milliseconds within = std::chrono::seconds(10));
  bool answered() const;
  bool resolved() const;  // an answer came and it was a resolve
  shell::Json value() const;
  std::string error() const;
  int answers() const;
  // The JSON text of an answer given with resolve_json_text.
  std::optional<std::string> json_text() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  std::optional<shell::Json> value_;
  std::optional<std::string> error_;
  std::optional<std::string> json_text_;
};

// The main loop is a thread of the fake shell's own, started by the first
// dispatch: jobs run there one at a time, in order, as on the GTK thread.
class FakeShell : public shell::Shell {
 public:
  FakeShell();
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  shell::StateRegistry& state() override { return registry_; }
  std::shared_ptr<shell::AssetScope> asset_scope() override { return scope_; }
  std::shared_ptr<shell::Window> window(std::string_view label) override;
  bool emit(std::string_view event, const shell::Json& payload) override;
  bool emit_to(std::string_view label, std::string_view event, const shell::Json& payload) override;
  bool emit_json_text(std::string_view event, const std::string& text) override;
  bool dispatch_to_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  bool save_window_state(unsigned flags) override;
  void create_tray(shell::TrayIcon icon) override;
  std::optional<shell::PickedFile> pick_file(const std::vector<shell::FileDialogFilter>& filters) override;
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
  std::filesystem::path log_dir() override { return log_dir_; }
  void exit(int code) override;

  // Set-up.
  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  void set_resource_dir(std::optional<std::filesystem::path> dir) { resource_dir_ = std::move(dir); }
  void set_log_dir(std::filesystem::path dir) { log_dir_ = std::move(dir); }
  // What the next dialogs answer, in order (nothing: cancelled).
  void queue_pick(std::optional<shell::PickedFile> answer);

  // The main loop. run_on_main runs `task` there and waits for it (false
  // once the loop has ended). wait_main_idle waits until every job queued so
  // far has run. close_main_loop ends the loop: queued jobs are dropped and
  // later dispatches fail, as after the GTK loop's end.
  bool run_on_main(const std::function<void()>& task);
  bool wait_main_idle(std::chrono::milliseconds within = std::chrono::seconds(10));
  void close_main_loop();

  // Records.
  std::vector<EmittedEvent> events() const;
  // The events named `name`, in order.
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Waits until at least `count` events named `name` came.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds within = std::chrono::seconds(10));
  std::vector<unsigned> saved_window_states() const;
  std::optional<shell::TrayIcon> tray() const;
  std::vector<std::vector<shell::FileDialogFilter>> dialogs() const;
  std::vector<int> exit_codes() const;
  // Waits until at least `count` exit requests came.
  bool wait_for_exits(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(10));

  // Invokes a command through `handler` with a recording responder.
  std::shared_ptr<RecordingResponder> invoke(
      const std::function<bool(shell::Shell&, shell::Invocation)>& handler, const std::string& command,
      shell::Json args = shell::Json::object(), bool* handled = nullptr);

 private:
  shell::StateRegistry registry_;
  std::shared_ptr<shell::AssetScope> scope_ = std::make_shared<shell::AssetScope>();
  std::optional<std::filesystem::path> resource_dir_;
  std::filesystem::path log_dir_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<unsigned> saved_states_;
  std::optional<shell::TrayIcon> tray_;
  std::vector<std::optional<shell::PickedFile>> picks_;
  std::vector<std::vector<shell::FileDialogFilter>> dialogs_;
  std::vector<int> exit_codes_;

  void run_main_loop();
  mutable std::mutex main_mutex_;
  std::condition_variable main_changed_;
  std::deque<std::function<void()>> main_jobs_;
  bool main_busy_ = false;
  bool main_closed_ = false;
  std::thread main_thread_;
  std::thread::id main_id_;
};

}  // namespace quillmarsh::test
