/*
 * Keeps the handlers in a map that can be searched by string_view without building a string; find
 * returns a pointer into that map, so it must not outlive the registry.
 */
#include "services/tasks/registry.h"

#include "util/domain_error.h"

#include <fmt/format.h>

namespace quillmarsh::services::task_queue {

void fail_unavailable(std::string_view task_type) {
  throw util::DomainError::internal(fmt::format("{} tasks are not available yet", task_type));
}

void TaskRegistry::add_handler(std::string_view name, Handler handler) {
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

const TaskRegistry::Handler* TaskRegistry::find(std::string_view name) const {
  const auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : &found->second;
}

}  // namespace quillmarsh::services::task_queue
