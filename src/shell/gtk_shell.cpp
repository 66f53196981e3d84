#include "shell/gtk_shell.h"

#include "shell/application.h"
#include "shell/startup_context.h"

#include <stdexcept>

namespace quillmarsh::shell {

void StartupContextDeleter::operator()(StartupContext* context) const { delete context; }

int run_gtk_shell(StartupContextPtr context, Hooks hooks) {
  if (!context || !context->ui) throw std::runtime_error("the shell has no start-up context");
  Application application(std::move(context), std::move(hooks));
  return application.run();
}

}  // namespace quillmarsh::shell
