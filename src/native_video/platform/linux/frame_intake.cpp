// The GTK main thread's end of the frame path: shared-memory surfaces are mapped once and kept per thread,
// each shared-memory frame becomes one queued ShmFrame for the GL renderer (read in place for YU12, copied
// for AB24), the one DMA-BUF frame waiting for its render is held in the presentation, and every failure of
// a surface packet hands playback back to the page.
//
// Every shared-memory frame goes back to the helper exactly once: the job owns its release until the frame
// is queued, then the queued frame's two actions do (exactly one of them runs).
#include "native_video/platform/linux/frame_intake.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "native_video/commands/events.h"
#include "native_video/commands/frame_counters.h"
#include "native_video/commands/snapshot.h"
#include "native_video/gtk_gl_context/geometry.h"
#include "util/log.h"

namespace quillmarsh::native_video::platform::linux {

namespace sc = surface_channel;
namespace hp = helper_process;
using commands::frame_counters;

namespace {

// Each name has to match the one its child was added to the stack under, since GTK does not switch
// to a name it cannot find.
constexpr const char* SHM_CHILD = "shared-memory";
constexpr const char* DMABUF_CHILD = "dma-buf";
// Frame lines are written for the 1st and every 60th count.
constexpr std::uint64_t FRAME_LOG_INTERVAL = 60;
// Strides are cast to int32 for the frame record; 2147483647 is the largest that fits, and a
// larger one is refused before the cast could turn it negative.
constexpr std::uint32_t MAX_GTK_STRIDE = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

std::shared_ptr<spdlog::logger> intake_log() { return util::log::get(LOG_TARGET); }
std::shared_ptr<spdlog::logger> commands_log() { return util::log::get(COMMANDS_LOG_TARGET); }

// Counts 1, 60 and 120 are due, 2 to 59 are not. Callers pass the value after their own increment,
// so the count starts at 1.
bool frame_log_due(std::uint64_t count) { return count == 1 || count % FRAME_LOG_INTERVAL == 0; }

void send_release(FrameReleaseSender& sender, const sc::SurfaceFrameRelease& release) {
  // A closed channel means the helper is gone; nothing is owed to it any more.
  (void)sender.send(hp::session_message::ReleaseFrame{release});
}

// Copied straight from the announcement, so that the release carries the generation, buffer and
// sequence the helper itself sent.
sc::SurfaceFrameRelease release_of(const sc::SurfaceFrameReady& frame) {
  return {frame.generation, frame.buffer_id, frame.sequence};
}

Status failure(std::string text) { return Status::failure(std::move(text)); }

// Reads errno at the moment of the call, so it has to follow the failed system call directly,
// before another call can overwrite it.
std::string errno_text() { return std::strerror(errno); }

// An absent range keeps a code of its own instead of being taken for narrow, so the renderer can
// tell "not stated" from a stated range.
std::uint8_t color_range_code(const std::optional<sc::SurfaceColorRange>& range) {
  if (!range) return COLOR_RANGE_NONE;
  return *range == sc::SurfaceColorRange::Full ? COLOR_RANGE_FULL : COLOR_RANGE_NARROW;
}

std::uint8_t color_space_code(const std::optional<sc::SurfaceColorSpace>& space) {
  if (!space) return COLOR_SPACE_NONE;
  switch (*space) {
    case sc::SurfaceColorSpace::Bt601:
      return COLOR_SPACE_BT601;
    case sc::SurfaceColorSpace::Bt709:
      return COLOR_SPACE_BT709;
    case sc::SurfaceColorSpace::Bt2020:
      return COLOR_SPACE_BT2020;
  }
  // Reached by a value that matches no case above; it is treated like an absent color space.
  return COLOR_SPACE_NONE;
}

// A missing stack, or an object of another type, is passed over without an error, so the frame is
// still accepted.
void show_stack_child(NativePresentation& presentation, const char* name) {
  gpointer stack = presentation.surface_stack.get();
  if (stack != nullptr && GTK_IS_STACK(stack)) gtk_stack_set_visible_child_name(GTK_STACK(stack), name);
}

// Only marks the area as needing a render; GTK draws later from the main loop, after the running
// job has returned. The frame therefore has to be in its queue or slot by then.
void queue_area_render(const ObjectRef& area) {
  gpointer widget = area.get();
  if (widget != nullptr && GTK_IS_GL_AREA(widget)) gtk_gl_area_queue_render(GTK_GL_AREA(widget));
}

// The queue rule: the newest frames win. The frame pushed out is handed back for its discard, which the
// caller runs once the queue is no longer borrowed.
std::optional<ShmFrame> push_frame(ShmGlState& state, ShmFrame frame) {
  std::optional<ShmFrame> removed;
  // One frame goes in per call, so taking out one is enough to hold the bound: a full queue loses
  // its oldest frame and has the same size after the push.
  if (state.queue.size() >= SHM_QUEUE_BOUND) {
    removed.emplace(std::move(state.queue.front()));
    state.queue.pop_front();
  }
  state.queue.push_back(std::move(frame));
  return removed;
}

// ---- Shared-memory surfaces ---------------------------------------------------------------------------------

void reset_shm_counters_for(std::uint64_t generation) {
  auto& counters = frame_counters();
  // The exchange stores the new generation and returns the previous one in a single step. Going
  // from 4 to 5 clears the counts; a second surface of generation 5 leaves them running.
  if (counters.shm_counter_generation.exchange(generation) == generation) return;
  counters.shm_frames_accepted.store(0);
  counters.shm_frames_submitted.store(0);
  counters.shm_frames_draw_completed.store(0);
  counters.shm_frames_discarded.store(0);
  counters.shm_queue_depth.store(0);
  counters.shm_queue_latency_us.store(0);
}

// The bytes the descriptor's planes reach: the furthest plane end (chroma planes of YU12 have half the rows).
std::uint64_t surface_size(const sc::SurfaceDescriptor& descriptor) {
  std::uint64_t size = 0;
  for (std::size_t index = 0; index < descriptor.planes.size(); ++index) {
    const auto& plane = descriptor.planes[index];
    std::uint64_t rows = descriptor.height;
    if (index > 0 && descriptor.fourcc == sc::FOURCC_YU12) rows /= 2;
    // The stride is widened to 64 bits before the multiplication, so the product cannot wrap at
    // 32. For YU12 at 640x480 with strides 640, 320, 320 and offsets 0, 307200, 384000, the plane
    // ends are 307200, 384000 and 460800, so the size is 460800. Taking the maximum makes the
    // order of the planes irrelevant.
    size = std::max(size, std::uint64_t{plane.stride} * rows + plane.offset);
  }
  return size;
}

Status register_shm_surface(const sc::SurfaceDescriptor& descriptor, std::vector<util::UniqueFd>& descriptors) {
  // The counters follow the newest generation the helper announced, whether or not this surface is usable.
  reset_shm_counters_for(descriptor.generation);
  auto& registry = shm_surface_registry();

  // The planes are validated before surface_size computes with them and before anything is mapped.
  // A refusal up to the move below leaves the descriptors in the job, which closes them.
  if (auto valid = sc::validate_descriptor(descriptor, descriptors.size()); !valid) return valid;
  if (descriptor.handle_kind != sc::SurfaceHandleKind::SharedMemory)
    return failure("DMA-BUF descriptors require the GPU importer");
  if (descriptors.size() != 1) return failure("shared-memory surface requires exactly one fd");
  // From here the local owns the descriptor, so each later failure closes it on return. Clearing
  // the vector removes the emptied entry from the job.
  util::UniqueFd fd = std::move(descriptors.front());
  descriptors.clear();

  const std::uint64_t size = surface_size(descriptor);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure("failed to inspect shared-memory surface: " + errno_text());
  // Mapping beyond the end of a file can succeed, but reading there raises SIGBUS, so the real
  // size is compared first. A negative size is refused separately, because the cast to unsigned
  // would make it look huge.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) < size)
    return failure("shared-memory fd is smaller than its descriptor");

  // A shared mapping shows what the helper writes later, so one mapping serves all frames of this
  // buffer. It starts at file offset 0, which lets the plane offsets be used on it unchanged.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) return failure("failed to map shared-memory surface: " + errno_text());
  if (mapping == nullptr) return failure("shared-memory mapping returned null");

  auto surface = std::make_shared<ShmSurface>();
  surface->descriptor = sc::clone_surface_descriptor(descriptor);
  surface->mapping = static_cast<const std::uint8_t*>(mapping);
  surface->length = size;
  surface->fd = std::move(fd);

  // Surfaces of an older generation go; frames still queued from them keep their mapping until drawn.
  if (!registry.generation || *registry.generation != descriptor.generation) {
    registry.surfaces.clear();
    registry.generation = descriptor.generation;
  }
  // A buffer id announced again within the generation replaces its earlier surface. YUV frames
  // already queued hold their own shared pointer and keep reading the surface they were accepted
  // with.
  registry.surfaces.insert_or_assign(descriptor.buffer_id, std::move(surface));
  return Status::success();
}

Status take_shm_frame(commands::GtkSurfaceJob& job, const sc::SurfaceFrameReady& frame) {
  const auto& descriptors = job.message.descriptors;
  const std::size_t expected = frame.has_native_fence ? 1 : 0;
  if (descriptors.size() != expected)
    return failure("frame-ready expected " + std::to_string(expected) + " fence descriptors, received " +
                   std::to_string(descriptors.size()));
  // A NaN would slip through the comparison alone, because NaN < 0.0 is false; the finite test
  // catches it along with the infinities.
  if (!std::isfinite(frame.pts_seconds) || frame.pts_seconds < 0.0)
    return failure("frame-ready timestamp must be finite and non-negative");
  // Together with the count check above, this lets through only frames that carry neither a fence
  // nor a descriptor.
  if (frame.has_native_fence) return failure("native fences require the DMA-BUF importer");

  std::shared_ptr<const ShmSurface> surface;
  {
    auto& registry = shm_surface_registry();
    // The registry has its own generation, set by the last surface registered. A frame can pass
    // the job's generation check and still be stale here, and before the first surface each frame
    // is.
    if (!registry.generation || *registry.generation != frame.generation)
      return failure("stale shared-memory frame generation");
    auto found = registry.surfaces.find(frame.buffer_id);
    if (found == registry.surfaces.end()) return failure("frame references an unknown shared-memory buffer");
    // Copying the shared pointer keeps the surface alive even if a later registration clears the
    // registry while the frame is still waiting.
    surface = found->second;
  }
  const auto& descriptor = surface->descriptor;
  const auto width = static_cast<std::int32_t>(descriptor.width);
  const auto height = static_cast<std::int32_t>(descriptor.height);
  // job.release must be set at this point; run_gtk_surface_job fills it in before calling.
  const FrameReturn owner{job.app, job.command_sender, *job.release};

  Status accepted = Status::success();
  if (descriptor.fourcc == sc::FOURCC_YU12) {
    std::array<std::int32_t, 3> strides{};
    std::array<std::uint64_t, 3> offsets{};
    for (std::size_t index = 0; index < strides.size(); ++index) {
      const auto& plane = descriptor.planes.at(index);
      if (plane.stride > MAX_GTK_STRIDE) return failure("shared YUV stride does not fit GTK");
      strides[index] = static_cast<std::int32_t>(plane.stride);
      offsets[index] = plane.offset;
    }
    accepted = accept_shm_yuv_frame(owner, std::move(surface), frame.pts_seconds, width, height, strides, offsets);
  } else {
    accepted = accept_shm_rgba_frame(owner, std::move(surface), width, height);
  }
  // The queued frame answers for the release from now on.
  if (accepted) job.release.reset();
  // After a refusal job.release is still set, and fail_surface_job uses it to send the buffer
  // back.
  return accepted;
}

// A surface packet refused: logged, released, and playback of a current generation goes back to the page.
void fail_surface_job(commands::GtkSurfaceJob& job, const std::string& error) {
  commands_log()->error("[NativeVideo] GTK surface message failed: {}", error);
  if (job.release) {
    send_release(job.command_sender, *job.release);
    job.release.reset();
  }
  // The fallback is announced only when it yields a snapshot. The runtime error goes out either
  // way, also when there is no state left.
  if (auto state = job.app.native_video_state()) {
    try {
      if (auto snapshot = commands::fall_back_to_web(*state, job.expected_generation))
        (void)commands::emit_presentation_snapshot(job.app, *snapshot);
    } catch (const commands::LockBroken&) {
      // The page cannot be told what it shows; the error below still reaches it.
    }
  }
  (void)commands::emit_runtime_error(job.app, error);
}

// The selection can change between the moment a job is posted and the moment it runs, so jobs ask
// this first. Only an exact match counts.
bool generation_is_current(const AppHandle& app, std::uint64_t generation) {
  auto state = app.require_native_video_state();
  try {
    return commands::current_generation(*state) == generation;
  } catch (const commands::LockBroken&) {
    // A broken state counts as not current: nobody can say what the page shows.
    return false;
  }
}

// ---- Cairo --------------------------------------------------------------------------------------------------

struct CairoCells {
  // The draw handler dereferences this cell without a check, so it has to be set when the handler
  // is connected. The display mode may be absent, which means Fit.
  Cell<CairoFrameState> frame_state;
  Cell<NativeDisplayMode> display_mode;
};

void draw_cairo_frame(GtkWidget* widget, cairo_t* cr, const CairoCells& cells) {
  // The action is moved out and run after the inner block, once the picture is no longer in use,
  // because completing a frame can reach back into the presentation.
  OnceAction completion;
  {
    auto& state = *cells.frame_state;
    if (!state.picture) return;
    auto& picture = *state.picture;
    // A widget without a size yet counts as one pixel, so the geometry is never computed for a
    // width or height of zero.
    const std::int32_t widget_width = std::max(1, gtk_widget_get_allocated_width(widget));
    const std::int32_t widget_height = std::max(1, gtk_widget_get_allocated_height(widget));
    const NativeDisplayMode mode = cells.display_mode ? *cells.display_mode : NativeDisplayMode::Fit;
    auto geometry = gtk_gl_context::compute_display_geometry(picture.width, picture.height, 0, widget_width,
                                                             widget_height, 1.0, gtk_widget_get_scale_factor(widget),
                                                             mode);
    if (!geometry) return;
    const auto& placed = geometry.value();
    // The crop edges are fractions of the picture: edges 0.125 and 0.875 of a 1920 pixel width
    // give 0.75 * 1920 = 1440 pixels. An empty crop has to stop here, because these sizes are
    // divisors below.
    const double crop_width = (placed.crop_right - placed.crop_left) * picture.width;
    const double crop_height = (placed.crop_bottom - placed.crop_top) * picture.height;
    if (crop_width <= 0.0 || crop_height <= 0.0) return;

    // Cairo does not copy these pixels, it reads them where they lie. The buffer must stay in
    // place until the image is destroyed at the end of this block.
    cairo_surface_t* image = cairo_image_surface_create_for_data(picture.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                 picture.width, picture.height, picture.stride);
    cairo_save(cr);
    // The whole picture is painted, not just its crop, so the clip is what keeps the cropped edges
    // from spilling outside the content rectangle.
    cairo_rectangle(cr, placed.content_x, placed.content_y, placed.content_width, placed.content_height);
    cairo_clip(cr);
    cairo_translate(cr, placed.content_x, placed.content_y);
    cairo_scale(cr, placed.content_width / crop_width, placed.content_height / crop_height);
    // Cairo applies the latest transformation to the picture first: shift by the crop origin, then
    // scale, then move to the content origin. With a 1440 pixel crop starting at 240 and a content
    // width of 720, the scale is 0.5; picture column 240 lands on content_x and column 1680 on
    // content_x + 720.
    cairo_translate(cr, -placed.crop_left * picture.width, -placed.crop_top * picture.height);
    cairo_set_source_surface(cr, image, 0.0, 0.0);
    cairo_paint(cr);
    const cairo_status_t status = cairo_status(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    // After a failed paint both actions stay with the picture, so a later draw can still complete
    // it or a discard can return it.
    if (status != CAIRO_STATUS_SUCCESS) return;
    // Emptying both actions after the first successful draw matters because GTK redraws the same
    // picture whenever the widget is exposed, and the frame may be completed only once.
    completion = std::move(picture.completion_action);
    picture.completion_action = OnceAction();
    picture.discard_action = OnceAction();
  }
  completion.run();
}

gboolean on_cairo_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  draw_cairo_frame(widget, cr, *static_cast<const CairoCells*>(data));
  // FALSE lets GTK go on to the other draw handlers.
  return FALSE;
}

}  // namespace

ShmSurfaceRegistry& shm_surface_registry() {
  // One registry exists per thread, so a surface registered on one thread is unknown on another.
  // Surface and frame jobs have to run on the same thread.
  thread_local ShmSurfaceRegistry registry;
  return registry;
}

// ---- Frames -------------------------------------------------------------------------------------------------

void on_frame_presented(FrameReturn& owner) {
  // The release goes out before the playback state is looked at, so a missing or broken state
  // cannot hold the buffer back.
  send_release(owner.sender, owner.release);
  const std::uint64_t generation = owner.release.generation;
  note_frame_shown(generation);
  auto state = owner.app.native_video_state();
  if (!state) return;
  try {
    commands::record_first_frame_latency(*state, generation);
    // Without a snapshot there is nothing new to tell the page, and the window is left as it is.
    auto snapshot = commands::mark_first_frame_presented(*state, generation);
    if (!snapshot) return;
    commands_log()->info("[NativeVideo] GTK first frame presented for generation {}", generation);
    (void)set_presentation_visible(true);
    (void)commands::emit_presentation_snapshot(owner.app, *snapshot);
  } catch (const commands::LockBroken&) {
    // The frame went back; what the page shows cannot be changed through a broken state.
  }
}

Status accept_shm_yuv_frame(const FrameReturn& owner, std::shared_ptr<const ShmSurface> surface, double pts_seconds,
                            std::int32_t width, std::int32_t height, const std::array<std::int32_t, 3>& strides,
                            const std::array<std::uint64_t, 3>& offsets) {
  // The renderer uploads the planes as they lie: rows without padding only.
  if (width <= 0 || height <= 0 || strides[0] != width || strides[1] != width / 2 || strides[2] != width / 2)
    return failure("native YUV frame geometry is invalid");
  // Measures the end of the third plane, with 320 * 240 = 76800 bytes at offset 384000 ending at
  // 460800 for a 640x480 picture. The length set by register_shm_surface already reaches the
  // furthest end of all planes.
  std::uint64_t chroma_bytes = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(strides[2]), static_cast<std::uint64_t>(height / 2),
                             &chroma_bytes) ||
      __builtin_add_overflow(offsets[2], chroma_bytes, &end))
    return failure("native YUV frame size overflow");
  if (surface->length < end) return failure("native YUV frame data is shorter than its planes");

  // Checked before a frame or its actions exist, so a failure leaves the release with the caller.
  auto presentation = current_presentation();
  if (!presentation) return failure(std::string(commands::NOT_ATTACHED));
  show_stack_child(*presentation, SHM_CHILD);

  const auto& descriptor = surface->descriptor;
  std::optional<ShmFrame> removed;
  {
    auto& state = *presentation->shm_gl_state;
    const std::uint64_t accepted = frame_counters().shm_frames_accepted.fetch_add(1) + 1;
    if (frame_log_due(accepted) && intake_log()->should_log(spdlog::level::info))
      intake_log()->info("[NativeVideo] GTK accepted SHM frame {} queue_depth={}", accepted, state.queue.size() + 1);

    ShmFrame frame;
    frame.accepted_at = Clock::now();
    frame.generation = owner.release.generation;
    frame.sequence = owner.release.sequence;
    frame.pts_seconds = pts_seconds;
    frame.sample_aspect_ratio = descriptor.sample_aspect_ratio;
    frame.plane_offsets = offsets;
    frame.buffer_id = descriptor.buffer_id;
    frame.width = width;
    frame.height = height;
    frame.rotation = descriptor.rotation_degrees;
    frame.stride = strides[0];
    frame.strides = strides;
    frame.is_yuv = true;
    frame.color_range = color_range_code(descriptor.color_range);
    frame.color_space = color_space_code(descriptor.color_space);
    // The frame's hold on the surface keeps the mapping in place for reading at draw time. The
    // local descriptor refers into that surface, so its fields are read before the frame is moved
    // into the queue.
    frame.surface = std::move(surface);
    // The owner is captured by value because the action runs at draw time, long after the
    // reference passed in may have ended.
    frame.completion_action = OnceAction([owner = owner]() mutable {
      const std::uint64_t drawn = frame_counters().shm_frames_draw_completed.fetch_add(1) + 1;
      if (frame_log_due(drawn)) intake_log()->info("[NativeVideo] GTK draw-completed SHM frame {}", drawn);
      on_frame_presented(owner);
    });
    // A discarded frame was not shown, so this only counts it and returns the buffer; it must not
    // go through on_frame_presented, which would mark the first frame and reveal the window.
    frame.discard_action = OnceAction([sender = owner.sender, release = owner.release]() mutable {
      const std::uint64_t dropped = frame_counters().shm_frames_discarded.fetch_add(1) + 1;
      if (frame_log_due(dropped)) intake_log()->info("[NativeVideo] GTK discarded SHM frame {}", dropped);
      send_release(sender, release);
    });

    removed = push_frame(state, std::move(frame));
    // Stored after the push, so the depth already reflects a frame that was pushed out.
    frame_counters().shm_queue_depth.store(state.queue.size());
  }
  if (removed) removed->discard();
  removed.reset();

  reveal_presentation();
  queue_area_render(presentation->shm_gl_area);
  return Status::success();
}

Status accept_shm_rgba_frame(const FrameReturn& owner, std::shared_ptr<const ShmSurface> surface,
                             std::int32_t width, std::int32_t height) {
  const auto& descriptor = surface->descriptor;
  if (descriptor.planes.empty()) return failure("native viewport frame geometry is invalid");
  const auto& plane = descriptor.planes.front();
  if (plane.stride > MAX_GTK_STRIDE) return failure("shared frame stride does not fit GTK");
  const auto stride = static_cast<std::int32_t>(plane.stride);
  // The product is formed in 64 bits and capped at the int32 maximum: a width of 600000000 would
  // need 2400000000 bytes and is capped to 2147483647. For a width of 100 a row takes 400 bytes,
  // so a stride of 512 passes and 399 does not.
  const std::int64_t row_bytes =
      std::min<std::int64_t>(std::int64_t{width} * 4, std::numeric_limits<std::int32_t>::max());
  // Padding after a row is allowed here; the renderer decides whether it can upload such rows.
  if (width <= 0 || height <= 0 || stride < row_bytes) return failure("native viewport frame geometry is invalid");

  // The plane's pixels begin at its offset; what lies before it is not part of the picture.
  const std::uint64_t bytes = std::uint64_t{plane.stride} * static_cast<std::uint64_t>(height);
  const std::uint64_t offset = plane.offset;
  // The offset is compared first so that the unsigned subtraction cannot wrap. With a length of
  // 1000 and an offset of 200, 800 bytes fit and 801 do not.
  if (surface->length < offset || surface->length - offset < bytes)
    return failure("native viewport frame data is shorter than its stride");

  auto presentation = current_presentation();
  if (!presentation) return failure(std::string(commands::NOT_ATTACHED));

  ShmFrame frame;
  frame.accepted_at = Clock::now();
  frame.generation = owner.release.generation;
  frame.sequence = owner.release.sequence;
  // The copy includes the padding after each row, so the stride stays valid for it. The buffer's
  // release still waits for the draw or the discard.
  frame.copied.assign(surface->mapping + offset, surface->mapping + offset + bytes);
  frame.sample_aspect_ratio = descriptor.sample_aspect_ratio;
  frame.width = width;
  frame.height = height;
  frame.rotation = descriptor.rotation_degrees;
  frame.stride = stride;
  frame.strides = {stride, 0, 0};
  frame.is_yuv = false;
  frame.completion_action = OnceAction([owner = owner]() mutable { on_frame_presented(owner); });
  frame.discard_action =
      OnceAction([sender = owner.sender, release = owner.release]() mutable { send_release(sender, release); });

  show_stack_child(*presentation, SHM_CHILD);
  std::optional<ShmFrame> removed = push_frame(*presentation->shm_gl_state, std::move(frame));
  if (removed) removed->discard();
  removed.reset();

  reveal_presentation();
  queue_area_render(presentation->shm_gl_area);
  // The copy stands alone: the mapping may go as soon as the registry lets it.
  surface.reset();
  return Status::success();
}

// ---- Jobs ---------------------------------------------------------------------------------------------------

void run_gtk_surface_job(commands::GtkSurfaceJob job) {
  // The release sent here is the one the job arrived with; the message itself is not opened for a
  // stale job.
  if (!generation_is_current(job.app, job.expected_generation)) {
    // A frame of an older selection only goes back; its descriptors close with the job.
    if (job.release) send_release(job.command_sender, *job.release);
    return;
  }

  Status result = std::visit(
      [&](auto& message) -> Status {
        using Message = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Message, sc::SurfaceCreated>) {
          return register_shm_surface(message.descriptor, job.message.descriptors);
        } else if constexpr (std::is_same_v<Message, sc::FrameReady>) {
          // A release already in the job is kept. Otherwise it is set before the first check of
          // the frame, so that a frame refused at once still goes back to the helper.
          if (!job.release) job.release = release_of(message.frame);
          return take_shm_frame(job, message.frame);
        } else {
          // Releases travel from this side to the helper, so one arriving here is refused like any
          // other bad packet.
          return failure("consumer received an unexpected frame_release message");
        }
      },
      job.message.message);
  if (!result) fail_surface_job(job, result.error());
}

void run_dmabuf_import_job(commands::DmabufImportJob job) {
  // Each early exit answers on job.reply. Past them the reply moves into the waiting frame, and is
  // answered there or when a newer frame replaces it.
  if (!generation_is_current(job.app, job.generation)) {
    (void)send_reply(job.reply, failure("discarded stale DMA-BUF generation " + std::to_string(job.generation)));
    return;
  }

  auto& counters = frame_counters();
  // The reset comes before this frame is counted, so the first frame of a new generation is
  // received frame 1.
  if (counters.dmabuf_counter_generation.exchange(job.descriptor.generation) != job.descriptor.generation) {
    counters.dmabuf_frames_submitted.store(0);
    counters.dmabuf_frames_received.store(0);
    counters.dmabuf_frames_completed.store(0);
    counters.dmabuf_frames_failed.store(0);
  }
  counters.dmabuf_frames_received.fetch_add(1);

  auto presentation = current_presentation();
  if (!presentation) {
    (void)send_reply(job.reply, failure(std::string(commands::NOT_ATTACHED)));
    return;
  }

  // The waiting frame takes the job's own descriptors; a frame it replaces closes its own as it goes.
  std::optional<PendingDmabufFrame> replaced;
  {
    auto& slot = presentation->dmabuf_frame_state->frame;
    // The old frame is moved out before the slot is filled, and its reply is sent only after this
    // block, when the slot is no longer in use.
    if (slot) replaced.emplace(std::move(*slot));
    slot.emplace(PendingDmabufFrame{std::move(job.reply), std::move(job.descriptor), std::move(job.object_fds)});
  }
  if (replaced) {
    counters.dmabuf_frames_failed.fetch_add(1);
    (void)send_reply(replaced->reply, failure("DMA-BUF frame was replaced before GTK render"));
    replaced.reset();
  }

  // The GL area draws only once realized: map the window, still transparent, at its place.
  gpointer overlay = presentation->overlay_window.get();
  if (overlay != nullptr && !gtk_widget_get_visible(GTK_WIDGET(overlay)) && awaiting_first_frame(presentation->app)) {
    // Opacity goes to zero before the window is shown; the other order could flash an empty window
    // over the page.
    gtk_widget_set_opacity(GTK_WIDGET(overlay), 0.0);
    if (gpointer box = presentation->viewport_box.get()) gtk_widget_show(GTK_WIDGET(box));
    gtk_widget_show(GTK_WIDGET(overlay));
    move_overlay_window(*presentation);
  }
  show_stack_child(*presentation, DMABUF_CHILD);
  queue_area_render(presentation->dmabuf_gl_area);
}

void reveal_after_first_dmabuf_frame(const AppHandle& app, std::uint64_t generation) {
  // Checked again at reveal time, because the selection may have moved on since the frame was
  // imported, and an older frame must not uncover the window for a newer one.
  if (!generation_is_current(app, generation)) return;
  if (auto shown = set_presentation_visible(true); !shown) (void)commands::emit_runtime_error(app, shown.error());
}

void connect_cairo_drawing(GtkWidget* drawing_area, const std::shared_ptr<NativePresentation>& presentation) {
  // The handler holds the cells only, not the record that holds the widget.
  auto* cells = new CairoCells{presentation->cairo_frame_state, presentation->display_mode_cell};
  g_signal_connect_data(
      drawing_area, "draw", G_CALLBACK(on_cairo_draw), cells,
      [](gpointer data, GClosure*) { delete static_cast<CairoCells*>(data); }, GConnectFlags(0));
}

}  // namespace quillmarsh::native_video::platform::linux
