// The GL areas' handlers: "render" of the shared-memory area draws one queued frame per render and fences it;
// "realize" and "render" of the DMA-BUF area probe the context and draw the waiting DMA-BUF frame. A 1 ms timer
// per drawn frame polls its fence without blocking and only then lets the frame's buffer go back.
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include "native_video/gtk_gl_context/gl/egl_entry_points.h"
#include "native_video/gtk_gl_context/gl/external_renderer.h"
#include "native_video/gtk_gl_context/gl/programs.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native_video/commands/frame_counters.h"
#include "native_video/egl_dmabuf_import.h"
#include "native_video/gtk_gl_context/geometry.h"
#include "native_video/gtk_gl_context/shaders.h"
#include "native_video/platform/linux/presentation.h"
#include "util/log.h"

namespace quillmarsh::native_video::platform::linux {

namespace {

namespace glc = gtk_gl_context;

std::shared_ptr<spdlog::logger> logger() { return util::log::get(LOG_TARGET); }

// Timer data may only be dispatched and dropped on the thread that made it.
void require_thread(std::thread::id creator) {
  // g_error logs and then aborts the process, so the code after this call runs only on the
  // creating thread.
  if (std::this_thread::get_id() != creator) g_error("GL fence timer used outside the GTK thread that made it");
}

// An allocation of 0 or below goes on as 1, so the geometry is never computed for an empty area;
// 640 stays 640.
std::int32_t at_least_one(int value) { return value > 1 ? value : 1; }

// Values above 2147483647 would turn negative in a plain cast, so they stop at that limit:
// 4000000000 becomes 2147483647, while 1920 passes unchanged.
std::int32_t clamp_to_i32(std::uint32_t value) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

glc::EglEntryPoints const& egl() { return glc::egl_entry_points(); }

// Clears to the colour of an empty area; the GL error, or 0.
GLenum clear_empty_area() {
  // GL keeps an error flag until it is read, so the value returned at the end can also come from a
  // call made before this clear.
  const auto& colour = glc::empty_queue_clear_color;
  glClearColor(colour.red, colour.green, colour.blue, colour.alpha);
  glClear(GL_COLOR_BUFFER_BIT);
  glFlush();
  return glGetError();
}

// Reads the widget's size and scale factor anew on each call, so a resize or a move to a screen
// with another scale takes effect at the next draw. GTK gives the allocation in logical pixels,
// which is why the scale factor is passed along with it.
Outcome<glc::DisplayGeometry> widget_geometry(GtkWidget* widget, std::int32_t width, std::int32_t height,
                                              std::int32_t rotation, double sample_aspect_ratio,
                                              NativeDisplayMode mode) {
  return glc::compute_display_geometry(width, height, rotation, at_least_one(gtk_widget_get_allocated_width(widget)),
                                       at_least_one(gtk_widget_get_allocated_height(widget)), sample_aspect_ratio,
                                       static_cast<double>(gtk_widget_get_scale_factor(widget)), mode);
}

// ---- Shared memory --------------------------------------------------------------------------------------------

struct ShmRenderData {
  // Handles to state shared with the code that connected the renderer: frames queued there and a
  // changed display mode are seen at the next render without reconnecting.
  Cell<ShmGlState> queue;
  Cell<NativeDisplayMode> mode;
};

// What must outlive the draw call until the GPU is done. The fence poll runs one of the two
// actions: completion when the fence has signalled, discard when the wait fails or the context has
// gone.
struct ShmGpuCompletion {
  std::vector<GLuint> textures;  // the RGBA texture; none for YUV
  GLsync sync = nullptr;
  OnceAction completion_action;
  OnceAction discard_action;
};
using ShmCompletionCell = Cell<std::optional<ShmGpuCompletion>>;

// Owned by its GLib source. The reference on the area keeps the widget alive while the source
// exists, even if its window is destroyed with the frame still in flight.
struct ShmFenceTimer {
  ObjectRef area;
  ShmCompletionCell completion;
  std::thread::id thread;
};

// The context that made the objects must be current, since texture names mean nothing outside it.
// YUV frames bring no textures here, so only their sync is deleted.
void delete_shm_gl_objects(ShmGpuCompletion& completion) {
  glDeleteSync(completion.sync);
  if (!completion.textures.empty())
    glDeleteTextures(static_cast<GLsizei>(completion.textures.size()), completion.textures.data());
}

// Each path that returns G_SOURCE_REMOVE makes GLib destroy the source and call
// drop_shm_fence_timer, which frees the timer. This function must therefore not delete it.
gboolean poll_shm_fence(gpointer data) {
  auto* timer = static_cast<ShmFenceTimer*>(data);
  require_thread(timer->thread);
  auto* area = GTK_GL_AREA(timer->area.get());
  if (!timer->completion->has_value()) return G_SOURCE_REMOVE;
  if (gtk_gl_area_get_context(area) == nullptr) {
    // The area was unrealized with the frame in flight: its GL objects went with the context, and the frame
    // counts as not drawn.
    ShmGpuCompletion taken = std::move(**timer->completion);
    // Moving the value out leaves the optional engaged, so it has to be reset by hand; otherwise
    // drop_shm_fence_timer would find a completion and end the same frame a second time. Resetting
    // before the action runs also means that code called from it sees the cell already empty.
    timer->completion->reset();
    taken.discard_action.run();
    return G_SOURCE_REMOVE;
  }
  // The main loop may have left another context current since the draw, and the sync and texture
  // belong to this area's context.
  gtk_gl_area_make_current(area);
  // A timeout of 0 makes the call return at once, so the GTK thread never stalls here. No flush
  // flag is needed because draw_shm_frame flushed right after it made the fence.
  const GLenum state = glClientWaitSync((*timer->completion)->sync, 0, 0);
  if (state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED) {
    ShmGpuCompletion taken = std::move(**timer->completion);
    timer->completion->reset();
    // Only now has the GPU finished the commands issued before the fence, so the buffer can go
    // back. The discard action is replaced by an empty one because the two exclude each other.
    taken.completion_action.run();
    taken.discard_action = OnceAction();
    delete_shm_gl_objects(taken);
    return G_SOURCE_REMOVE;
  }
  if (state == GL_WAIT_FAILED) {
    // The GL error is read straight after the failed wait, before another GL call can add its own.
    const std::string text = "GPU fence wait failed with GL error 0x" + glc::hex_code(glGetError());
    logger()->error("[NativeVideo] RGBA GPU fence failed: {}", text);
    ShmGpuCompletion taken = std::move(**timer->completion);
    timer->completion->reset();
    taken.discard_action.run();
    taken.completion_action = OnceAction();
    delete_shm_gl_objects(taken);
    return G_SOURCE_REMOVE;
  }
  // The remaining case is an expired timeout: the GPU is still busy, and the next tick, about 1 ms
  // later, asks again.
  return G_SOURCE_CONTINUE;
}

// The source went without a last poll: the GL objects go, both actions are dropped unrun.
void drop_shm_fence_timer(gpointer data) {
  // GLib calls this whenever the source is destroyed, also after a poll that ended it. In that
  // case the cell is already empty and only the timer itself is left to free.
  auto* timer = static_cast<ShmFenceTimer*>(data);
  require_thread(timer->thread);
  if (timer->completion->has_value()) {
    auto* area = GTK_GL_AREA(timer->area.get());
    if (gtk_gl_area_get_context(area) != nullptr) {
      gtk_gl_area_make_current(area);
      // If the context could not be made current, the deletes would go to whichever context is
      // current and could hit unrelated objects with the same names.
      if (gtk_gl_area_get_error(area) == nullptr) delete_shm_gl_objects(**timer->completion);
    }
    timer->completion->reset();
  }
  delete timer;
}

// Steps 4 to 7 of a taken frame: check, program, upload, draw, fence, and the timer that waits for it.
Status draw_shm_frame(GtkGLArea* area, ShmFrame& frame, const glc::DisplayGeometry& geometry) {
  // Filled for RGBA only. The YUV path hands no texture to the completion, because its textures
  // stay with the renderer under buffer_id, where redraw_last_picture looks for them later.
  std::vector<GLuint> textures;
  const char* kind = frame.is_yuv ? "YUV" : "RGBA";
  if (frame.is_yuv) {
    glc::YuvPlanes planes;
    planes.data = frame.data();
    planes.length = frame.length();
    planes.buffer_id = frame.buffer_id;
    planes.width = frame.width;
    planes.height = frame.height;
    planes.offsets = frame.plane_offsets;
    planes.strides = frame.strides;
    // BT.601 gives 0, BT.2020 gives 2 and any other value falls to 1. render_shm_frame repeats
    // this mapping and the range mapping for the last picture; the copies must agree, or a redraw
    // would show other colours than the first draw.
    planes.yuv_matrix = frame.color_space == COLOR_SPACE_BT601 ? 0 : frame.color_space == COLOR_SPACE_BT2020 ? 2 : 1;
    planes.yuv_full_range = frame.color_range == COLOR_RANGE_FULL ? 1 : 0;
    // A picture that fails the check returns before any GL call is made for it. As on the other
    // failure paths, the frame still holds both actions, so the caller can discard it.
    if (Status checked = glc::check_yuv_planes(planes); !checked) return checked;
    auto renderer = glc::yuv_renderer();
    if (!renderer) return Status::failure(renderer.error());
    glc::prepare_frame_viewport(geometry);
    glUseProgram(renderer.value()->program);
    glc::set_quad_uniforms(renderer.value()->program, geometry);
    glc::bind_quad(renderer.value()->quad_buffer, renderer.value()->position);
    glc::upload_and_draw_yuv(*renderer.value(), planes);
  } else {
    glc::RgbaPixels pixels{frame.data(), frame.length(), frame.width, frame.height, frame.stride};
    if (Status checked = glc::check_rgba_pixels(pixels); !checked) return checked;
    auto renderer = glc::rgba_renderer();
    if (!renderer) return Status::failure(renderer.error());
    glc::prepare_frame_viewport(geometry);
    glUseProgram(renderer.value()->program);
    glc::set_quad_uniforms(renderer.value()->program, geometry);
    glc::bind_quad(renderer.value()->quad_buffer, renderer.value()->position);
    // The texture name is kept so that it can be deleted once the fence has passed, or at once if
    // a step below fails.
    textures.push_back(glc::upload_and_draw_rgba(pixels));
  }

  // The fence must come after the upload and draw: it signals when all commands issued before it
  // have finished, and only those.
  GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (sync == nullptr) {
    if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    return Status::failure(std::string(kind) + " glFenceSync failed with GL error 0x" + glc::hex_code(glGetError()));
  }
  // Without a flush the fence could stay in the client's command buffer, and polling with no flush
  // flag might then never see it signal.
  glFlush();
  // Picks up errors from the whole sequence, upload included, not just from the flush. The sync
  // and texture are deleted here because no timer exists yet to do it.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glDeleteSync(sync);
    if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    return Status::failure(std::string(kind) + " texture draw failed with GL error 0x" + glc::hex_code(error));
  }

  // The actions leave the frame only when nothing can fail any more. From here on the timer
  // decides which one runs, and calling discard() on the frame would no longer reach them.
  auto completion = make_cell<std::optional<ShmGpuCompletion>>(ShmGpuCompletion{
      std::move(textures), sync, std::move(frame.completion_action), std::move(frame.discard_action)});
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, poll_shm_fence,
                     new ShmFenceTimer{ObjectRef(area), std::move(completion), std::this_thread::get_id()},
                     drop_shm_fence_timer);
  return Status::success();
}

struct NextFrameRequest {
  ObjectRef area;
  Cell<ShmGlState> queue;
};

// Between the request and this idle call another render may have emptied the queue, or the area
// may have been unrealized; both are checked again, and the idle source runs once.
gboolean ask_for_next_frame(gpointer data) {
  auto* request = static_cast<NextFrameRequest*>(data);
  if (!request->queue->queue.empty() && gtk_widget_get_realized(request->area.widget()))
    gtk_gl_area_queue_render(GTK_GL_AREA(request->area.get()));
  return G_SOURCE_REMOVE;
}

void drop_next_frame_request(gpointer data) { delete static_cast<NextFrameRequest*>(data); }

// The last YU12 picture again, in the area's current size and display mode; false (nothing drawn) when there is
// none or its textures have gone.
bool redraw_last_picture(GtkGLArea* area, ShmGlState& state, NativeDisplayMode mode) {
  // Each false return sends render_shm_frame on to clear the area instead, so a failure here needs
  // no message of its own.
  if (!state.last_picture) return false;
  const ShmLastPicture& last = *state.last_picture;
  auto geometry = widget_geometry(GTK_WIDGET(area), last.width, last.height, last.rotation, last.sample_aspect_ratio,
                                  mode);
  if (!geometry) return false;
  auto renderer = glc::yuv_renderer();
  if (!renderer) return false;
  glc::prepare_frame_viewport(geometry.value());
  glUseProgram(renderer.value()->program);
  glc::set_quad_uniforms(renderer.value()->program, geometry.value());
  glc::bind_quad(renderer.value()->quad_buffer, renderer.value()->position);
  if (!glc::redraw_yuv_texture_set(*renderer.value(), last.buffer_id, last.width, last.height, last.yuv_matrix,
                                   last.yuv_full_range)) {
    // Once the textures are gone they will not come back for this picture, so it is forgotten and
    // later empty renders go straight to the clear.
    state.last_picture.reset();
    return false;
  }
  glFlush();
  // Reading the error also takes it out of GL's flag, so the clear that follows a false result
  // does not report it as its own.
  return glGetError() == GL_NO_ERROR;
}

// Takes at most one frame per render. Its buffer is handed back by discard() here on failure, or
// by the fence timer after a successful draw. Returning TRUE stops other "render" handlers from
// running.
gboolean render_shm_frame(GtkGLArea* area, GdkGLContext* /*context*/, gpointer data) {
  auto* render = static_cast<ShmRenderData*>(data);
  auto& queue = render->queue->queue;
  auto& counters = commands::frame_counters();
  // GTK also renders without a new frame, for instance after a resize or an expose, so the last
  // picture is drawn again where possible rather than blanking the area.
  if (queue.empty()) {
    counters.shm_queue_depth.store(0);
    if (redraw_last_picture(area, *render->queue, *render->mode)) return TRUE;
    if (const GLenum error = clear_empty_area(); error != GL_NO_ERROR) {
      logger()->error("[NativeVideo] RGBA GLArea render failed: GTK GLArea clear failed with GL error 0x{}",
                      glc::hex_code(error));
    }
    return TRUE;
  }

  // The frame leaves the queue before it is drawn, so one that fails is dropped and not tried
  // again at the next render.
  ShmFrame frame = std::move(queue.front());
  queue.pop_front();
  counters.shm_queue_depth.store(queue.size());
  const auto now = Clock::now();
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - frame.accepted_at).count();
  // The counter is unsigned: a negative difference would wrap to a huge latency, so it is stored
  // as 0.
  counters.shm_queue_latency_us.store(waited > 0 ? static_cast<std::uint64_t>(waited) : 0);
  if (frame.is_yuv) {
    // fetch_add returns the old value, hence the + 1. The log gets frames 1, 60, 120 and so on.
    // The count goes up before the draw, so frames that then fail are included.
    const std::uint64_t submitted = counters.shm_frames_submitted.fetch_add(1) + 1;
    if (submitted == 1 || submitted % 60 == 0) logger()->info("[NativeVideo] GTK submitted SHM frame {}", submitted);
  }

  auto geometry = widget_geometry(GTK_WIDGET(area), frame.width, frame.height, frame.rotation,
                                  frame.sample_aspect_ratio, *render->mode);
  if (!geometry) {
    logger()->error("[NativeVideo] invalid shared-memory display geometry: {}", geometry.error());
    frame.discard();
  } else if (Status drawn = draw_shm_frame(area, frame, geometry.value()); !drawn) {
    logger()->error("[NativeVideo] RGBA GL upload failed: {}", drawn.error());
    frame.discard();
  } else if (frame.is_yuv) {
    // Only plain values are kept, none of the frame's memory, so the buffer can go back while the
    // picture stays available for redraws. A frame that failed above leaves the earlier picture in
    // place.
    render->queue->last_picture = ShmLastPicture{
        frame.buffer_id,  frame.width,
        frame.height,     frame.rotation,
        frame.sample_aspect_ratio,
        frame.color_space == COLOR_SPACE_BT601 ? 0 : frame.color_space == COLOR_SPACE_BT2020 ? 2 : 1,
        frame.color_range == COLOR_RANGE_FULL ? 1 : 0};
  } else {
    // An RGBA texture is deleted after its fence, so there is nothing to redraw from. An older YUV
    // picture has to be forgotten too, or it would reappear over the newer RGBA one.
    render->queue->last_picture.reset();
  }

  if (!queue.empty()) {
    gtk_gl_area_queue_render(area);
    // GTK clears the area's render request after the "render" signal of a draw, which drops a request made
    // from inside it; asking again once the draw is over keeps the queue moving.
    g_idle_add_full(G_PRIORITY_DEFAULT, ask_for_next_frame, new NextFrameRequest{ObjectRef(area), render->queue},
                    drop_next_frame_request);
  }
  return TRUE;
}

// GLib calls this when the handler's closure goes away. Timers and idle requests hold their own
// cell handles and do not depend on this struct.
void drop_shm_render_data(gpointer data, GClosure* /*closure*/) { delete static_cast<ShmRenderData*>(data); }

// ---- DMA-BUF --------------------------------------------------------------------------------------------------

struct DmabufRenderData {
  // The render handler and the fence timer work on the same cells: frame_state holds the frame
  // waiting to be drawn, gl_state the completion in flight, and gl_suspended asks the timer to
  // release the GL objects once that completion ends.
  Cell<DmabufGlState> gl_state;
  Cell<DmabufFrameState> frame_state;
  Cell<NativeDisplayMode> mode;
  Cell<bool> gl_suspended;
};

struct DmabufFenceTimer {
  ObjectRef area;
  Cell<DmabufGlState> gl_state;
  Cell<DmabufFrameState> frame_state;
  Cell<bool> gl_suspended;
  std::thread::id thread;
};

// The sync, the one-shot texture and image; the reply sender is dropped (answered or not) and the object
// descriptors close with the completion.
// Without a usable context the GL objects are already gone with it.
void end_dmabuf_completion(DmabufGpuCompletion& completion, bool gl_usable = true) {
  // For a reusable frame only the sync is deleted: its texture is not listed in the completion, so
  // it stays for the next frame with that buffer. If a reply is due, it must be sent before this
  // call, which drops the sender.
  if (gl_usable) {
    glDeleteSync(static_cast<GLsync>(completion.sync));
    if (!completion.textures.empty())
      glDeleteTextures(static_cast<GLsizei>(completion.textures.size()), completion.textures.data());
  }
  completion.sync = nullptr;
  completion.textures.clear();
  // Runs even when the GL context has gone, because an EGL image belongs to the display and not to
  // the context. The callback is moved out and cleared first, so it runs at most once.
  if (completion.image_release) {
    auto release = std::move(completion.image_release);
    completion.image_release = nullptr;
    release();
  }
  drop_reply_sender(completion.reply);
}

void answer(ReplySender& reply, Status status) {
  (void)send_reply(reply, std::move(status));
}

// Ends the frame in flight, answers its sender and then lets the next waiting frame draw. As in
// the shared-memory poll, GLib frees the timer through the drop function after G_SOURCE_REMOVE.
gboolean poll_dmabuf_fence(gpointer data) {
  auto* timer = static_cast<DmabufFenceTimer*>(data);
  require_thread(timer->thread);
  auto* area = GTK_GL_AREA(timer->area.get());
  auto& counters = commands::frame_counters();
  auto& slot = timer->gl_state->completion;

  gtk_gl_area_make_current(area);
  GError* error = gtk_gl_area_get_error(area);
  // An unrealized area has no context left to wait in.
  const char* unavailable = error != nullptr                          ? error->message
                            : gtk_gl_area_get_context(area) == nullptr ? "the GL area is not realized"
                                                                       : nullptr;
  if (unavailable != nullptr) {
    if (slot) {
      // The slot is emptied before the reply goes out, so from that point render_dmabuf_frame may
      // take a new frame.
      DmabufGpuCompletion taken = std::move(*slot);
      slot.reset();
      counters.dmabuf_frames_failed.fetch_add(1);
      answer(taken.reply, Status::failure(
                              std::string("GTK GLArea became unavailable while waiting for GPU completion: ") +
                              unavailable));
      end_dmabuf_completion(taken, false);
    }
    if (timer->frame_state->frame) gtk_gl_area_queue_render(area);
    return G_SOURCE_REMOVE;
  }
  if (!slot) return G_SOURCE_REMOVE;

  // Does not block: with a timeout of 0 an unfinished fence falls through to the last branch and
  // is polled again.
  const GLenum state = glClientWaitSync(static_cast<GLsync>(slot->sync), 0, 0);
  if (state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED) {
    DmabufGpuCompletion taken = std::move(*slot);
    slot.reset();
    counters.dmabuf_frames_completed.fetch_add(1);
    note_frame_shown(taken.generation);
    // Success is reported only after the GPU has finished with the buffer, not when the draw was
    // submitted; a sender waiting for the reply can take it as the point where the buffer is free
    // again.
    answer(taken.reply, Status::success());
    end_dmabuf_completion(taken);
  } else if (state == GL_WAIT_FAILED) {
    DmabufGpuCompletion taken = std::move(*slot);
    slot.reset();
    counters.dmabuf_frames_failed.fetch_add(1);
    answer(taken.reply, Status::failure("GPU fence wait failed with GL error 0x" + glc::hex_code(glGetError())));
    end_dmabuf_completion(taken);
  } else {
    return G_SOURCE_CONTINUE;
  }

  // A suspension requested while a frame was in flight is carried out here, once the completion
  // has ended and with the area's context still current. The flag is cleared so that the release
  // happens once per request.
  if (*timer->gl_suspended) {
    *timer->gl_suspended = false;
    release_dmabuf_gl_objects();
  }
  // Renders that arrived during the wait returned without drawing, so a frame left waiting needs a
  // new request or it would stay there until something else redraws the area.
  if (timer->frame_state->frame) gtk_gl_area_queue_render(area);
  return G_SOURCE_REMOVE;
}

// The source went without a last poll: the completion ends unanswered.
void drop_dmabuf_fence_timer(gpointer data) {
  auto* timer = static_cast<DmabufFenceTimer*>(data);
  require_thread(timer->thread);
  if (auto& slot = timer->gl_state->completion; slot) {
    DmabufGpuCompletion taken = std::move(*slot);
    slot.reset();
    auto* area = GTK_GL_AREA(timer->area.get());
    // Both checks are needed: an unrealized area has no context, and an existing one may still
    // fail to become current. In either case end_dmabuf_completion skips the GL deletes.
    bool gl_usable = gtk_gl_area_get_context(area) != nullptr;
    if (gl_usable) {
      gtk_gl_area_make_current(area);
      gl_usable = gtk_gl_area_get_error(area) == nullptr;
    }
    end_dmabuf_completion(taken, gl_usable);
  }
  delete timer;
}

// The label serves only the error text, since the numeric name would say little in a log.
Outcome<std::string> query_egl_string(EGLDisplay display, EGLint name, const char* label) {
  const char* value = egl().query_string(display, name);
  if (value == nullptr) {
    return Outcome<std::string>::failure(std::string("eglQueryString(") + label + ") failed with EGL error 0x" +
                                         glc::hex_code(static_cast<unsigned>(egl().get_error())));
  }
  return std::string(value);
}

Outcome<std::string> capability_line() {
  using Result = Outcome<std::string>;
  const EGLDisplay display = egl().get_current_display();
  if (display == EGL_NO_DISPLAY) return Result::failure("GTK GLArea has no current EGL display");
  auto extensions = query_egl_string(display, EGL_EXTENSIONS, "extensions");
  if (!extensions) return extensions;
  auto vendor = query_egl_string(display, EGL_VENDOR, "vendor");
  if (!vendor) return vendor;
  auto version = query_egl_string(display, EGL_VERSION, "version");
  if (!version) return version;
  const GLubyte* gl_version = glGetString(GL_VERSION);
  if (gl_version == nullptr) return Result::failure("GTK GLArea has no current OpenGL version");

  bool import = false;
  bool modifiers = false;
  std::string token;
  const std::string& text = extensions.value();
  // Runs one step past the end and reads a space there, so the last token is compared even without
  // a trailing blank: for "A B" the step at index 3 ends "B". Whole tokens are compared because
  // the import name is also the beginning of the modifiers name, and a substring search would
  // confuse the two.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const char c = at < text.size() ? text[at] : ' ';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      if (token == "EGL_EXT_image_dma_buf_import") import = true;
      if (token == "EGL_EXT_image_dma_buf_import_modifiers") modifiers = true;
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  return "[NativeVideo] GTK GLArea ready EGL=" + vendor.value() + " " + version.value() +
         " GL=" + reinterpret_cast<const char*>(gl_version) + " dmabuf_import=" + (import ? "true" : "false") +
         " dmabuf_modifiers=" + (import && modifiers ? "true" : "false");
}

// Only logs; a failed probe does not keep the area from rendering. GTK's own realize handler runs
// before this one, so the context, or the error from making it, is already there.
void probe_gl_capabilities(GtkWidget* widget, gpointer /*data*/) {
  auto* area = GTK_GL_AREA(widget);
  gtk_gl_area_make_current(area);
  if (GError* error = gtk_gl_area_get_error(area); error != nullptr) {
    logger()->error("[NativeVideo] GTK GLArea realization failed: {}", error->message);
    return;
  }
  auto line = capability_line();
  if (line)
    logger()->info("{}", line.value());
  else
    logger()->error("[NativeVideo] GTK GLArea capability probe failed: {}", line.error());
}

// Steps 3 to 12 of a taken frame: on success the completion to wait for.
Outcome<DmabufGpuCompletion> draw_dmabuf_frame(GtkGLArea* area, PendingDmabufFrame& frame, NativeDisplayMode mode) {
  using Result = Outcome<DmabufGpuCompletion>;
  // Failures return with the reply and the descriptors still in the frame, which lets
  // render_dmabuf_frame send the error.
  const auto& descriptor = frame.descriptor;
  auto geometry = widget_geometry(GTK_WIDGET(area), clamp_to_i32(descriptor.width), clamp_to_i32(descriptor.height),
                                  descriptor.rotation_degrees, descriptor.sample_aspect_ratio, mode);
  if (!geometry) return Result::failure(geometry.error());
  // These are borrowed numbers; the frame keeps ownership, so it must stay alive until the import
  // below is done.
  const std::vector<int> fds = frame.object_fd_numbers();
  auto attributes = egl_dmabuf_import::build_nv12_import_attributes(descriptor, fds);
  if (!attributes) return Result::failure(attributes.error());

  glc::EglImport import;
  import.display = egl().get_current_display();
  if (import.display == EGL_NO_DISPLAY) return Result::failure("GTK GLArea has no current EGL display");
  import.context = egl().get_current_context();
  if (import.context == EGL_NO_CONTEXT) return Result::failure("GTK GLArea has no current EGL context");
  // Both entry points are resolved before an image exists, so a missing destroy function cannot
  // leave an image that nobody is able to release.
  auto create = glc::resolve_egl_proc("eglCreateImageKHR");
  if (!create) return Result::failure(create.error());
  auto destroy = glc::resolve_egl_proc("eglDestroyImageKHR");
  if (!destroy) return Result::failure(destroy.error());
  import.create_image = reinterpret_cast<glc::CreateImageFn>(create.value());
  import.destroy_image = reinterpret_cast<glc::DestroyImageFn>(destroy.value());

  // Has to come before the renderer and the images are asked for, so that GL objects kept from an
  // earlier context are not used in this one.
  glc::follow_egl_context(import.context);
  auto renderer = glc::external_renderer();
  if (!renderer) return Result::failure(renderer.error());

  DmabufGpuCompletion completion;
  // Reusable buffers are looked up by a key that joins display, context, generation, buffer id and
  // the identities of the objects behind the descriptors, because the descriptor numbers alone can
  // be given out again for other buffers.
  if (descriptor.reusable_dmabuf) {
    auto identities = glc::identify_dmabuf_objects(fds);
    if (!identities) return Result::failure(identities.error());
    glc::DmabufImageKey key{import.display, import.context, descriptor.generation, descriptor.buffer_id,
                            std::move(identities.value())};
    auto texture = glc::import_reusable_image(*renderer.value(), import, std::move(key),
                                              attributes->attributes);
    if (!texture) return Result::failure(texture.error());
    auto drawn = glc::draw_external_image(*renderer.value(), geometry.value(), texture.value(), EGL_NO_IMAGE_KHR);
    if (!drawn) return Result::failure(drawn.error());
    completion.sync = drawn->sync;
  } else {
    auto image = glc::create_oneshot_image(import, attributes->attributes);
    if (!image) return Result::failure(image.error());
    auto drawn = glc::draw_external_image(*renderer.value(), geometry.value(), 0, image.value());
    if (!drawn) {
      // No completion will own the image after a failed draw, so it is destroyed here. A failure
      // of that too is appended, keeping the draw error first in the text.
      std::string text = drawn.error();
      if (import.destroy_image(import.display, image.value()) == EGL_FALSE)
        text += "; eglDestroyImageKHR also failed with EGL error 0x" +
                glc::hex_code(static_cast<unsigned>(egl().get_error()));
      return Result::failure(std::move(text));
    }
    completion.sync = drawn->sync;
    completion.textures.push_back(drawn->oneshot_texture);
    // The image must stay until the fence signals, so its destruction travels with the completion.
    // Function, display and image are captured by value because the import struct ends with this
    // call.
    completion.image_release = [destroy_image = import.destroy_image, display = import.display,
                                made = image.value()] { destroy_image(display, made); };
  }

  const std::uint64_t submitted = commands::frame_counters().dmabuf_frames_submitted.fetch_add(1) + 1;
  if (submitted == 1 || submitted % 120 == 0)
    logger()->info("[NativeVideo] GTK submitted DMA-BUF frame {} with asynchronous GPU fence", submitted);
  // The reply moves only after the last step that can fail, so there is one place at a time that
  // has to answer it.
  completion.reply = std::move(frame.reply);
  completion.generation = descriptor.generation;
  // Keeps the descriptors open while the GPU may still read the buffers; they close when the
  // completion is destroyed.
  completion.object_fds = std::move(frame.object_fds);
  return completion;
}

gboolean render_dmabuf_frame(GtkGLArea* area, GdkGLContext* /*context*/, gpointer data) {
  auto* render = static_cast<DmabufRenderData*>(data);
  // One frame at a time: a waiting frame is drawn when the completion in flight ends.
  if (render->gl_state->completion) return TRUE;
  if (!render->frame_state->frame) {
    if (const GLenum error = clear_empty_area(); error != GL_NO_ERROR) {
      logger()->error("[NativeVideo] GTK GLArea render failed: GTK GLArea clear failed with GL error 0x{}",
                      glc::hex_code(error));
    } else if (std::getenv("QUILLMARSH_NATIVE_GLAREA_SPIKE") != nullptr) {
      logger()->info("[NativeVideo] GTK GLArea spike clear submitted");
    }
    return TRUE;
  }

  // Taking the frame out frees the waiting place, so a newer frame can be stored while this one is
  // in flight.
  PendingDmabufFrame frame = std::move(*render->frame_state->frame);
  render->frame_state->frame.reset();
  auto completion = draw_dmabuf_frame(area, frame, *render->mode);
  // Done on success and failure alike, and only after the draw, which still reads the descriptor.
  // The completion has its own copy of the generation.
  surface_channel::drop_surface_descriptor(frame.descriptor);
  if (!completion) {
    commands::frame_counters().dmabuf_frames_failed.fetch_add(1);
    answer(frame.reply, Status::failure(completion.error()));
    drop_reply_sender(frame.reply);
    return TRUE;
  }
  // Stored before the timer starts, since the first poll looks for it there and ends the timer if
  // the slot is empty. While it is set, further renders draw nothing.
  render->gl_state->completion = std::move(completion.value());
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, poll_dmabuf_fence,
                     new DmabufFenceTimer{ObjectRef(area), render->gl_state, render->frame_state,
                                          render->gl_suspended, std::this_thread::get_id()},
                     drop_dmabuf_fence_timer);
  return TRUE;
}

void drop_dmabuf_render_data(gpointer data, GClosure* /*closure*/) { delete static_cast<DmabufRenderData*>(data); }

}  // namespace

// The data struct belongs to the signal connection and is freed along with it, so the caller has
// nothing to release.
void connect_shm_renderer(GtkWidget* gl_area, Cell<ShmGlState> queue, Cell<NativeDisplayMode> mode) {
  g_signal_connect_data(gl_area, "render", G_CALLBACK(render_shm_frame),
                        new ShmRenderData{std::move(queue), std::move(mode)}, drop_shm_render_data,
                        static_cast<GConnectFlags>(0));
}

void connect_dmabuf_renderer(GtkWidget* gl_area, Cell<DmabufGlState> gl_state, Cell<DmabufFrameState> frame_state,
                             Cell<NativeDisplayMode> mode, Cell<bool> gl_suspended) {
  // Must be connected before the area is realized, or the capability line is not logged for that
  // realization.
  g_signal_connect(gl_area, "realize", G_CALLBACK(probe_gl_capabilities), nullptr);
  g_signal_connect_data(gl_area, "render", G_CALLBACK(render_dmabuf_frame),
                        new DmabufRenderData{std::move(gl_state), std::move(frame_state), std::move(mode),
                                             std::move(gl_suspended)},
                        drop_dmabuf_render_data, static_cast<GConnectFlags>(0));
}

// poll_dmabuf_fence calls this with the area's context current and no completion in flight; other
// callers need the same conditions, as a frame still being drawn may use these objects.
void release_dmabuf_gl_objects() { gtk_gl_context::release_external_objects(); }

}  // namespace quillmarsh::native_video::platform::linux
