/*
 * Posts the overlay and the error text to the main thread, where the slot registered at that
 * moment is looked up and used if it also implements RuntimeLabels.
 */
#include "native_video/commands/runtime_labels.h"

#include <memory>
#include <utility>

#include "native_video/commands/presentation.h"

namespace quillmarsh::native_video::commands {

Status post_diagnostics_overlay(const AppHandle& app, DiagnosticsOverlay overlay) {
  // Copies of the job share this one overlay; the job moves it out, so it can run just once.
  auto shared = std::make_shared<DiagnosticsOverlay>(std::move(overlay));
  return app.post_main([app, shared] {
    if (auto* labels = dynamic_cast<RuntimeLabels*>(presentation_slot(app).get()))
      labels->show_diagnostics(app, std::move(*shared));
  });
}

Status post_error_text(const AppHandle& app, std::string message) {
  return app.post_main([app, message = std::move(message)]() mutable {
    if (auto* labels = dynamic_cast<RuntimeLabels*>(presentation_slot(app).get()))
      labels->show_error_text(std::move(message));
  });
}

}  // namespace quillmarsh::native_video::commands
