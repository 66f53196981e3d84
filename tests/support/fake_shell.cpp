/*
 * Keeps a record of what the program asks of its windows and its shell, and lets a test wait until
 * enough of it has come. In the shell, one mutex guards the records and another guards the job
 * queue and its thread, so a job can emit events or dispatch more work while it runs. Jobs enter
 * through dispatch_to_main, on which run_on_main is built, and close_main_loop, which the
 * destructor also calls, ends the thread.
 */
#include "support/fake_shell.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quillmarsh::test {

// --- FakeWindow ----------------------------------------------------------------

std::optional<shell::PhysicalSize> FakeWindow::inner_size() {
  std::lock_guard lock(mutex_);
  return size_;
}

bool FakeWindow::set_size(shell::PhysicalSize size) {
  // Only recorded, as in "size 1281x800": inner_size() goes on answering what set_inner_size gave
  // it.
  return record(fmt::format("size {}x{}", size.width, size.height));
}

bool FakeWindow::eval(const std::string& script) {
  {
    // The lock ends with this block because record() takes the same mutex, which cannot be locked
    // twice by one thread.
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
  }
  return record("eval");
}

bool FakeWindow::record(std::string operation) {
  std::lock_guard lock(mutex_);
  operations_.push_back(std::move(operation));
  return true;
}

std::vector<std::string> FakeWindow::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

void FakeWindow::set_inner_size(std::optional<shell::PhysicalSize> size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

std::optional<std::string> FakeWindow::monitor_name() {
  std::lock_guard lock(mutex_);
  return monitor_name_;
}

void FakeWindow::set_monitor_name(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  monitor_name_ = std::move(name);
}

// --- RecordingResponder ------------------------------------------------------

void RecordingResponder::resolve(shell::Json value) {
  {
    std::lock_guard lock(mutex_);
    // Only the first answer is kept, but each one is counted. A resolve followed by a reject
    // leaves the value set, no error and a count of 2, which is how a test sees a command that
    // answered twice.
    if (answers_++ == 0) value_ = std::move(value);
  }
  changed_.notify_all();
}

void RecordingResponder::reject(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (answers_++ == 0) error_ = std::move(message);
  }
  changed_.notify_all();
}

void RecordingResponder::resolve_json_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Parsed only when a test asks for the value: large answers stay text.
    if (answers_++ == 0) json_text_ = std::move(text);
  }
  changed_.notify_all();
}

std::optional<std::string> RecordingResponder::json_text() const {
  std::lock_guard lock(mutex_);
  return json_text_;
}

bool RecordingResponder::wait(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so an answer that came before this call returns true
  // at once.
  return changed_.wait_for(lock, within, [&] { return answers_ > 0; });
}

bool RecordingResponder::answered() const {
  std::lock_guard lock(mutex_);
  return answers_ > 0;
}

bool RecordingResponder::resolved() const {
  std::lock_guard lock(mutex_);
  return value_.has_value() || json_text_.has_value();
}

shell::Json RecordingResponder::value() const {
  std::lock_guard lock(mutex_);
  // Text that is not valid JSON throws here, in the test that asks, and not in the command that
  // answered.
  if (json_text_) return shell::Json::parse(*json_text_);
  // When the command was rejected, its message is added to the exception so that the failing test
  // shows the cause.
  if (!value_) throw std::logic_error("the command was not resolved" + (error_ ? ": " + *error_ : std::string()));
  return *value_;
}

std::string RecordingResponder::error() const {
  std::lock_guard lock(mutex_);
  if (!error_) throw std::logic_error("the command was not rejected");
  return *error_;
}

int RecordingResponder::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

// --- FakeShell ---------------------------------------------------------------

FakeShell::FakeShell() = default;

FakeShell::~FakeShell() { close_main_loop(); }

std::shared_ptr<shell::Window> FakeShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

bool FakeShell::emit(std::string_view event, const shell::Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::nullopt, std::string(event), payload, std::nullopt});
  }
  changed_.notify_all();
  return true;
}

bool FakeShell::emit_to(std::string_view label, std::string_view event, const shell::Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload, std::nullopt});
  }
  changed_.notify_all();
  return true;
}

bool FakeShell::emit_json_text(std::string_view event, const std::string& text) {
  // Parsed before the lock is taken and before anything is recorded, so malformed text throws and
  // leaves no event behind.
  auto payload = shell::Json::parse(text);
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::nullopt, std::string(event), std::move(payload), text});
  }
  changed_.notify_all();
  return true;
}

bool FakeShell::dispatch_to_main(std::function<void()> task) {
  // On the loop's own thread the task runs at once, ahead of the queued jobs; queued instead, a
  // run_on_main inside a job would wait for itself. The check comes before the lock below because
  // on_main_thread takes the same mutex.
  if (on_main_thread()) {
    task();
    return true;
  }
  std::unique_lock lock(main_mutex_);
  if (main_closed_) {
    lock.unlock();
    task = nullptr;  // dropped with what it holds, outside the lock
    return false;
  }
  if (!main_thread_.joinable()) {
    // The new thread first needs main_mutex_, held here, so it cannot run a job before main_id_ is
    // set.
    main_thread_ = std::thread([this] { run_main_loop(); });
    main_id_ = main_thread_.get_id();
  }
  main_jobs_.push_back(std::move(task));
  main_changed_.notify_all();
  return true;
}

bool FakeShell::on_main_thread() const {
  std::lock_guard lock(main_mutex_);
  return main_thread_.joinable() && std::this_thread::get_id() == main_id_;
}

void FakeShell::run_main_loop() {
  std::unique_lock lock(main_mutex_);
  while (true) {
    main_changed_.wait(lock, [&] { return main_closed_ || !main_jobs_.empty(); });
    // Checked before the queue is touched, so jobs still waiting at the close are left for
    // close_main_loop to drop.
    if (main_closed_) return;
    auto job = std::move(main_jobs_.front());
    main_jobs_.pop_front();
    // Set under the same lock as the pop; otherwise wait_main_idle could take an empty queue for
    // idleness while the job still runs.
    main_busy_ = true;
    lock.unlock();
    job();
    // Destroyed while the lock is released, since what the job holds may call back into the shell,
    // and before the busy flag falls, so that idle also means the job's captures are gone.
    job = nullptr;
    lock.lock();
    main_busy_ = false;
    main_changed_.notify_all();
  }
}

bool FakeShell::run_on_main(const std::function<void()>& task) {
  // `ran` is set after the task returns, `gone` when the last copy of the job is destroyed. A job
  // dropped by the close sets only `gone`, which ends the wait and gives false.
  struct Done {
    std::mutex mutex;
    std::condition_variable signal;
    bool ran = false;
    bool gone = false;
  };
  auto done = std::make_shared<Done>();
  // Tells the waiter when the job is destroyed, whether it ran or was dropped.
  struct Notify {
    std::shared_ptr<Done> done;
    ~Notify() {
      if (!done) return;
      std::lock_guard lock(done->mutex);
      done->gone = true;
      done->signal.notify_all();
    }
  };
  // Shared because std::function may copy the job: the destructor then fires once, with the last
  // copy. The task itself is captured by reference, which holds because this call does not return
  // while a job still exists.
  auto notify = std::make_shared<Notify>();
  notify->done = done;
  const bool queued = dispatch_to_main([&task, done, notify] {
    task();
    std::lock_guard lock(done->mutex);
    done->ran = true;
  });
  // Gives up this function's own reference; with it kept, `gone` would never be set and the wait
  // below would never end.
  notify.reset();
  if (!queued) return false;
  std::unique_lock lock(done->mutex);
  done->signal.wait(lock, [&] { return done->gone; });
  return done->ran;
}

bool FakeShell::wait_main_idle(std::chrono::milliseconds within) {
  std::unique_lock lock(main_mutex_);
  // A closed loop counts as idle too, so true does not prove that the queued jobs ran.
  return main_changed_.wait_for(lock, within, [&] { return main_closed_ || (main_jobs_.empty() && !main_busy_); });
}

void FakeShell::close_main_loop() {
  std::deque<std::function<void()>> dropped;
  std::thread thread;
  {
    std::lock_guard lock(main_mutex_);
    main_closed_ = true;
    // Taken out under the lock but destroyed only after the join, with the lock free, because the
    // captures may call back into the shell or wake a run_on_main waiter.
    dropped.swap(main_jobs_);
    thread = std::move(main_thread_);
    main_changed_.notify_all();
  }
  // Waits for the job now running to finish, so this must be called from a thread other than the
  // loop's. A second call finds no thread to join.
  if (thread.joinable()) thread.join();
  dropped.clear();
}

bool FakeShell::save_window_state(unsigned flags) {
  std::lock_guard lock(mutex_);
  saved_states_.push_back(flags);
  return true;
}

void FakeShell::create_tray(shell::TrayIcon icon) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(icon);
}

std::optional<shell::PickedFile> FakeShell::pick_file(const std::vector<shell::FileDialogFilter>& filters) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(filters);
  // The filters are recorded even when no answer is queued, and the dialog then counts as
  // cancelled.
  if (picks_.empty()) return std::nullopt;
  auto answer = picks_.front();
  picks_.erase(picks_.begin());
  return answer;
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  changed_.notify_all();
}

std::shared_ptr<FakeWindow> FakeShell::add_window(const std::string& label) {
  auto window = std::make_shared<FakeWindow>(label);
  std::lock_guard lock(mutex_);
  // Adding a label again replaces the window in the map; holders of the earlier one keep their own
  // object.
  windows_[label] = window;
  return window;
}

void FakeShell::queue_pick(std::optional<shell::PickedFile> answer) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(answer));
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> named;
  for (const auto& event : events_)
    if (event.name == name) named.push_back(event);
  return named;
}

bool FakeShell::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  // Counts from the start of the record, so events emitted before this call count as well. To wait
  // for one more event, pass the number already seen plus one.
  return changed_.wait_for(lock, within, [&] {
    std::size_t seen = 0;
    for (const auto& event : events_)
      if (event.name == name) ++seen;
    return seen >= count;
  });
}

std::vector<unsigned> FakeShell::saved_window_states() const {
  std::lock_guard lock(mutex_);
  return saved_states_;
}

std::optional<shell::TrayIcon> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::vector<shell::FileDialogFilter>> FakeShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<int> FakeShell::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

bool FakeShell::wait_for_exits(std::size_t count, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return exit_codes_.size() >= count; });
}

std::shared_ptr<RecordingResponder> FakeShell::invoke(
    const std::function<bool(shell::Shell&, shell::Invocation)>& handler, const std::string& command,
    shell::Json args, bool* handled) {
  auto responder = std::make_shared<RecordingResponder>();
  shell::Invocation invocation{command, std::move(args), "main", responder};
  // The handler may return before the command is answered, so call wait() on the responder before
  // reading its value or error. The handler's own result is passed out only through `handled`.
  const bool was_handled = handler(*this, std::move(invocation));
  if (handled) *handled = was_handled;
  return responder;
}

}  // namespace quillmarsh::test
