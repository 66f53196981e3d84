#include <sys/mman.h>

#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

ObjectRef::ObjectRef(gpointer object) : object_(object) {
  if (object_) g_object_ref_sink(object_);
}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
  if (this != &other) {
    if (object_) g_object_unref(object_);
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

ObjectRef::~ObjectRef() {
  if (object_) g_object_unref(object_);
}

ShmSurface::~ShmSurface() {
  if (mapping) ::munmap(const_cast<std::uint8_t*>(mapping), length);
}

void ShmFrame::complete() {
  discard_action = OnceAction();
  completion_action.run();
}

void ShmFrame::discard() {
  completion_action = OnceAction();
  discard_action.run();
}

std::vector<int> PendingDmabufFrame::object_fd_numbers() const {
  std::vector<int> numbers;
  numbers.reserve(object_fds.size());
  for (const auto& fd : object_fds) numbers.push_back(fd.get());
  return numbers;
}

namespace {
// The slot belongs to the main thread; a presentation outlives every handler that borrows it.
thread_local std::shared_ptr<NativePresentation> slot;
thread_local NativeDisplayMode display_mode = NativeDisplayMode::Fit;
std::atomic<bool> attached{false};
}  // namespace

std::shared_ptr<NativePresentation> current_presentation() { return slot; }

void store_presentation(std::shared_ptr<NativePresentation> presentation) { slot = std::move(presentation); }

void clear_presentation() {
  // Dropped after the slot is empty, so a handler run by the teardown finds no presentation.
  auto gone = std::move(slot);
  slot.reset();
}

std::atomic<bool>& presentation_attached() { return attached; }

NativeDisplayMode& last_display_mode() { return display_mode; }

}  // namespace quillmarsh::native_video::platform::linux
