// The task queue's dispatch registry: each task type the queue runs is
// registered by its stored name with a handler that reads the task's payload
// as the type's record (tasks/payloads.h), checked once, and runs the type's
// body with it. The queue looks the claimed task's type up here; a type with
// no handler is unknown.
//
// A handler raises util::DomainError when its task fails (a payload that
// fails its record's checks, a body's failure, work not built yet); the queue
// records the failure on that task alone.
#pragma once

#include "db/library.h"
#include "services/task_queue_controls.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::task_queue {

// What a claim hands a worker. `payload` is the stored text ("" for NULL).
struct QueuedTask {
  std::int64_t id = 0;
  std::string task_type;
  std::string payload;
  std::int64_t attempts = 0;
};

// What a handler is given: the task, its payload as JSON (null for a NULL or
// unreadable text), the library the payload names, resolved, and the task's
// cancellation token.
struct TaskRun {
  std::shared_ptr<services::ServiceContext> state;
  const QueuedTask& task;
  const nlohmann::json& payload;
  db::library::LibraryHandle library;
  CancellationToken cancel;
};

// Throws util::DomainError (Internal) "<type> tasks are not available yet".
[[noreturn]] void fail_unavailable(std::string_view task_type);

class TaskRegistry {
 public:
  using Handler = std::function<void(const TaskRun&)>;

  // Registers `name` (replacing an earlier registration) with a handler that
  // reads the payload with `parse`, then runs `body` with the record; an
  // empty `body` fails the task as not available yet, after the checks.
  template <class Record>
  void add(std::string_view name, std::function<Record(const nlohmann::json&)> parse,
           std::function<void(const TaskRun&, const Record&)> body) {
    add_handler(name, [type = std::string(name), parse = std::move(parse), body = std::move(body)](const TaskRun& run) {
      const Record record = parse(run.payload);
      if (!body) fail_unavailable(type);
      body(run, record);
    });
  }

  // Registers `name` with a handler that takes the run as it is.
  void add_handler(std::string_view name, Handler handler);

  // The handler of `name`; nullptr when none is registered.
  const Handler* find(std::string_view name) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace quillmarsh::services::task_queue
