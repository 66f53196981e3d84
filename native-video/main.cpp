// quillmarsh-native-video: plays one local video at a time for the program's native player. Commands arrive as
// JSON lines on standard input, events leave as JSON lines on standard output, and every decoded frame is copied
// into a shared-memory surface announced on the surface channel (descriptor QUILLMARSH_SURFACE_FD). Diagnostics
// go to standard error only.
#include "output.h"
#include "subtitles.h"
#include "surface_pool.h"

#include <glib-unix.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmarsh_native_video {
namespace {

using Clock = std::chrono::steady_clock;

// Sent in the ready event that answers hello.
constexpr uint32_t PROTOCOL_VERSION = 1000;
// A command line longer than this is not a command; it is skipped up to its line feed.
constexpr size_t MAX_COMMAND_LINE = 1 << 20;
// playbin's GstPlayFlags "text".
constexpr guint PLAY_FLAG_TEXT = 1u << 2;
// Reported as copy_mode and surface_mode; no other transfer mode is announced by this helper.
constexpr const char* SHARED_MEMORY = "shared_memory";
// Reported as the fallback reason only when the environment asked for DMA-BUF; otherwise that
// member is null.
constexpr const char* DMABUF_FALLBACK = "DMA-BUF export is not available in this helper; frames are copied to shared memory";

// The steady clock keeps latencies right when the system time is changed during playback.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An absent value becomes an explicit JSON null, so the member stays in the event.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// ---- State shared with the streaming threads (guarded by frames_lock) ----

struct FrameSide {
  // Exists from open_media until close_current_media moves it out. deliver_frame and on_channel
  // test it for null under the lock.
  std::unique_ptr<SurfacePool> pool;
  bool active = false;
  // Names the media that all the other fields describe. Callbacks carry their own generation and
  // are ignored when it differs.
  uint64_t generation = 0;
  // Counts frames after resume skipping and preroll duplicates are taken out. Each one then ends
  // up in either presented or dropped, so produced equals their sum whenever the lock is free.
  uint64_t produced = 0;
  uint64_t presented = 0;
  uint64_t dropped = 0;
  // A frame has reached the surface pool. This is separate from the announcement, which also needs
  // media_opened to have gone out.
  bool first_frame_sent = false;
  // first_frame_ready follows media_opened: a preroll frame can be out before the pipeline reports itself open.
  bool media_announced = false;
  bool first_frame_announced = false;
  // Set when open_media resets this state; the first frame's latency is measured from here.
  Clock::time_point opened_at;
  std::optional<double> first_frame_latency_ms;
  int32_t rotation_degrees = 0;
  std::optional<double> source_fps;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  // appsink hands a prerolled buffer to the preroll callback and then again to the sample callback.
  bool preroll_pending = false;
  // Compared with the next ordinary sample to recognise the same buffer coming a second time.
  GstClockTime preroll_pts = GST_CLOCK_TIME_NONE;
  // A media opened at a resume position shows nothing before it: the pipeline prerolls its first frame before
  // the seek to that position can be made.
  std::optional<double> skip_before;
};

// Held by streaming threads in deliver_frame and by main-loop callbacks. Events are emitted while
// it is held, in deliver_frame and on_prerolled, so the output code must not take it. It must also
// be free when a pipeline is stopped, because stopping waits for threads that may want it.
std::mutex frames_lock;
FrameSide frames;
// Raised by each embedded subtitle text and by each change of subtitle track. A clear timer
// remembers the value it was started with and does nothing once the number has moved on.
std::atomic<uint64_t> text_serial{0};

// ---- State of the main loop ----

struct ExternalTrack {
  std::string id;
  std::string label;
  std::optional<std::string> language;
  std::string path;
  // Parsed once at registration; a later change to the file shows only after it is registered
  // again.
  std::vector<Cue> cues;
};

// Touched on the main loop only, so it needs no lock. Streaming threads are given the generation
// number instead of a pointer to it.
struct Media {
  uint64_t generation = 0;
  std::string path;
  GstElement* playbin = nullptr;
  // Borrowed from playbin, which owns it; it is cleared together with playbin and used only to
  // recognise errors that come from the audio output.
  GstElement* audio_sink = nullptr;
  // GLib source id of the bus watch; 0 means there is none.
  guint bus_watch = 0;
  bool opened = false;     // media_opened sent
  bool prerolled = false;  // this pipeline has prerolled once
  // What the program asked for. The end of the media is kept apart in `ended`, and events report
  // either one as paused.
  bool paused = false;
  bool ended = false;
  bool failed = false;
  double duration = 0.0;
  double position = 0.0;
  // Where on_prerolled seeks once a new pipeline is ready. It comes from the resume position, from
  // a seek made before the preroll, or from the position at which a pipeline was restarted.
  double start_position = 0.0;
  // Remembers the wish to play while the pipeline is still prerolling, when it cannot be acted on
  // yet.
  bool play_after_preroll = false;
  double volume = 1.0;
  bool muted = false;
  double speed = 1.0;
  int audio_count = 0;
  int text_count = 0;
  // Kept across a pipeline restart, so that the same stream can be chosen again.
  std::optional<int> audio_index;
  // The selected subtitle: an embedded stream's index, or a registered file's id.
  std::optional<int> text_index;
  // Takes precedence over text_index when the selected track is reported, and holds back the clear
  // timer of embedded subtitles.
  std::optional<std::string> external_selected;
  // The lines last sent for a registered file; an update with the same lines is not sent again.
  std::vector<std::string> external_lines;
  // Seconds; a positive value shows subtitles later. With a delay of 2, position 10 looks up the
  // cues at 8.
  double subtitle_delay = 0.0;
  std::vector<ExternalTrack> externals;
  // Set by seek_to and consumed when the pipeline reports that the seek has completed.
  std::optional<Clock::time_point> seek_started;
  std::optional<double> seek_latency_ms;
  std::optional<std::string> decoder;
};

// State of the process that outlives a single media. It is used from the main loop, where
// commands, timers and bus messages run one after another.
struct Helper {
  GMainLoop* loop = nullptr;
  int channel = -1;
  bool dmabuf_requested = false;
  std::unique_ptr<Media> media;
  // The beginning of a command line whose line feed has not been read yet.
  std::string pending_input;
  bool skipping_long_line = false;
  // Whether an audio output can start here; learnt on the first media.
  std::optional<bool> audio_available;
  // Keeps the missing-sound notice to one per run of the helper, not one per media.
  bool audio_notice_sent = false;
  // Time and counters at the previous diagnostics event; the rates are differences from these.
  Clock::time_point last_diagnostics = Clock::now();
  uint64_t last_produced = 0;
  uint64_t last_presented = 0;
  bool stopping = false;
};

Helper helper;

// Reports a problem that leaves the helper running. The generation is null when the problem cannot
// be tied to a media, such as a malformed command line.
void emit_recoverable(std::optional<uint64_t> generation, const std::string& message) {
  emit_event({{"type", "recoverable_error"},
              {"generation", generation ? Json(*generation) : Json(nullptr)},
              {"message", message}});
}

// ---- Frames ----

std::optional<std::string> color_space_of(const GstVideoColorimetry& colorimetry) {
  // A matrix outside these three is reported as unknown, so that no wrong conversion is named.
  switch (colorimetry.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT709: return "bt709";
    case GST_VIDEO_COLOR_MATRIX_BT601: return "bt601";
    case GST_VIDEO_COLOR_MATRIX_BT2020: return "bt2020";
    default: return std::nullopt;
  }
}

std::optional<std::string> color_range_of(const GstVideoColorimetry& colorimetry) {
  // The narrow range keeps 8-bit luma within 16 to 235; an unspecified range is left to the
  // receiver.
  switch (colorimetry.range) {
    case GST_VIDEO_COLOR_RANGE_16_235: return "narrow";
    case GST_VIDEO_COLOR_RANGE_0_255: return "full";
    default: return std::nullopt;
  }
}

// The site is a set of flags, so both bits are tested before either one alone. Unknown has no bits
// set and must be sorted out first, or it would fall through to "center".
std::optional<std::string> chroma_location_of(GstVideoChromaSite site) {
  const unsigned h_cosited = GST_VIDEO_CHROMA_SITE_H_COSITED;
  const unsigned v_cosited = GST_VIDEO_CHROMA_SITE_V_COSITED;
  const unsigned value = static_cast<unsigned>(site);
  if (site == GST_VIDEO_CHROMA_SITE_UNKNOWN) return std::nullopt;
  if ((value & h_cosited) && (value & v_cosited)) return "top_left";
  if (value & h_cosited) return "left";
  if (value & v_cosited) return "top";
  return "center";
}

// Carries the generation into callbacks on streaming threads. Each callback registration gets its
// own copy, which GStreamer frees through the destroy function passed with it.
struct SinkTag {
  uint64_t generation;
};

// Turns one sample into a surface: checks that it still belongs to the open media, filters frames
// that should not be shown, then copies the planes into the pool. It runs on a streaming thread
// and borrows the sample; the caller releases it. The lock is held through the copy, so the pool
// cannot be taken away midway.
void deliver_frame(uint64_t generation, GstSample* sample, bool preroll) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return;

  GstClockTime pts = GST_BUFFER_PTS(buffer);
  double pts_seconds = 0.0;
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    // Buffer timestamps are relative to the segment; stream time is the position within the media,
    // which is what the receiver needs after a seek. A timestamp outside the segment has no stream
    // time, and the raw one is used instead.
    const GstSegment* segment = gst_sample_get_segment(sample);
    guint64 stream_time = segment ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts) : pts;
    if (!GST_CLOCK_TIME_IS_VALID(stream_time)) stream_time = pts;
    pts_seconds = static_cast<double>(stream_time) / GST_SECOND;
  }
  const double duration_seconds =
      GST_BUFFER_DURATION_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_DURATION(buffer)) / GST_SECOND : 0.0;
  std::lock_guard guard(frames_lock);
  // A frame from a pipeline that is being closed or was replaced ends here, before it can change
  // any counter.
  if (!frames.active || frames.generation != generation || !frames.pool) return;
  // Drops frames that end before the wanted position. With 10.0 wanted, a frame at 9.90 lasting
  // 0.04 ends at 9.94 and is dropped; one at 9.98 ends at 10.02, passes, and lifts the limit for
  // the frames after it.
  if (frames.skip_before) {
    if (pts_seconds + duration_seconds <= *frames.skip_before - 1e-6) return;
    frames.skip_before.reset();
  }
  // Remembers the prerolled buffer's timestamp. The first ordinary sample after it is left out if
  // the timestamp matches, so one picture is neither copied nor counted twice; a different
  // timestamp means a new picture.
  if (preroll) {
    frames.preroll_pending = true;
    frames.preroll_pts = pts;
  } else if (frames.preroll_pending) {
    frames.preroll_pending = false;
    if (pts == frames.preroll_pts) return;
  }
  ++frames.produced;

  GstVideoFrame frame;
  // A buffer that cannot be mapped counts as dropped; playback goes on with the next one.
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
    ++frames.dropped;
    return;
  }
  FrameFormat format;
  format.width = static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
  format.height = static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
  // Pixels need not be square: a ratio of 64:45 gives about 1.42. An invalid ratio leaves the
  // default of FrameFormat in place.
  if (GST_VIDEO_INFO_PAR_N(&info) > 0 && GST_VIDEO_INFO_PAR_D(&info) > 0) {
    format.sample_aspect_ratio = static_cast<double>(GST_VIDEO_INFO_PAR_N(&info)) / GST_VIDEO_INFO_PAR_D(&info);
  }
  format.rotation_degrees = frames.rotation_degrees;
  format.color_space = color_space_of(GST_VIDEO_INFO_COLORIMETRY(&info));
  format.color_range = color_range_of(GST_VIDEO_INFO_COLORIMETRY(&info));
  format.chroma_location = chroma_location_of(GST_VIDEO_INFO_CHROMA_SITE(&info));
  // A stream without a fixed rate has a numerator of 0, and source_fps then keeps its former
  // value. A rate of 30000/1001 gives about 29.97.
  if (GST_VIDEO_INFO_FPS_N(&info) > 0 && GST_VIDEO_INFO_FPS_D(&info) > 0) {
    frames.source_fps = static_cast<double>(GST_VIDEO_INFO_FPS_N(&info)) / GST_VIDEO_INFO_FPS_D(&info);
  }
  frames.width = format.width;
  frames.height = format.height;

  // I420 has three planes, luma and two chroma. Rows may be padded, so each plane goes with its
  // own stride instead of one worked out from the width.
  PlanarFrame planes{};
  for (int plane = 0; plane < 3; ++plane) {
    planes.planes[plane] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    planes.strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
  }
  // The plane pointers are valid only while the frame is mapped, so the pool must be done with
  // them before the unmap below.
  auto buffer_id = frames.pool->present(format, planes, pts_seconds);
  gst_video_frame_unmap(&frame);
  // Without a buffer id the picture was not handed over; it counts as dropped and does not qualify
  // as the first frame.
  if (!buffer_id) {
    ++frames.dropped;
    return;
  }
  ++frames.presented;
  // Measured once per opened media, at the first picture that really went out, so skipped and
  // dropped frames do not end the measurement.
  if (!frames.first_frame_sent) {
    frames.first_frame_sent = true;
    frames.first_frame_latency_ms = milliseconds_since(frames.opened_at);
  }
  // If the media has not been announced yet, nothing is sent here; on_prerolled sees
  // first_frame_sent and sends the event after media_opened. The shared flag keeps it to one
  // event.
  if (frames.media_announced && !frames.first_frame_announced) {
    frames.first_frame_announced = true;
    emit_event({{"type", "first_frame_ready"}, {"generation", generation}});
  }
}

// Returns OK even when the frame was filtered or dropped, because an error value would stop the
// stream.
GstFlowReturn on_video_sample(GstAppSink* sink, gpointer data) {
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    deliver_frame(static_cast<SinkTag*>(data)->generation, sample, false);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

// Called for the picture shown while the pipeline is paused, both after opening and after a
// flushing seek. That is how a seek made during a pause becomes visible.
GstFlowReturn on_video_preroll(GstAppSink* sink, gpointer data) {
  if (GstSample* sample = gst_app_sink_pull_preroll(sink)) {
    deliver_frame(static_cast<SinkTag*>(data)->generation, sample, true);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

// The display rotation travels as an in-band tag ahead of the frames it applies to.
GstPadProbeReturn on_video_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Returning OK lets the event travel on to the sink; this probe only watches.
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_TAG) return GST_PAD_PROBE_OK;
  GstTagList* tags = nullptr;
  gst_event_parse_tag(event, &tags);
  gchar* orientation = nullptr;
  if (tags && gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation)) {
    // An orientation that names none of the angles, such as "rotate-0", gives 0, so a later tag
    // can cancel an earlier rotation. "rotate-90" gives 90.
    int degrees = 0;
    std::string text = orientation;
    for (int angle : {90, 180, 270}) {
      if (text.find(std::to_string(angle)) != std::string::npos) degrees = angle;
    }
    g_free(orientation);
    std::lock_guard guard(frames_lock);
    // The value is picked up by the next delivered frame; a tag from an older pipeline must not
    // turn the new picture.
    if (frames.generation == static_cast<SinkTag*>(data)->generation) frames.rotation_degrees = degrees;
  }
  return GST_PAD_PROBE_OK;
}

// ---- Embedded subtitles ----

struct TextClear {
  uint64_t generation;
  uint64_t serial;
};

// Empties the display when an embedded subtitle's time is up. It runs on the main loop, so it may
// read the helper. It stays silent if newer text or a track change raised the serial, if another
// media is open, or if a registered file now supplies the lines.
gboolean clear_subtitle(gpointer data) {
  auto* clear = static_cast<TextClear*>(data);
  if (text_serial.load() == clear->serial && helper.media && helper.media->generation == clear->generation &&
      !helper.media->external_selected) {
    emit_event({{"type", "subtitle_text"}, {"generation", clear->generation}, {"lines", Json::array()}});
  }
  // The timer fires once, and its data belongs to this callback.
  delete clear;
  return G_SOURCE_REMOVE;
}

// Runs on a streaming thread when the text is due, as its sink is synchronised to the clock. It
// therefore sends the lines at once and uses only the generation and the atomic serial, not the
// helper's media.
GstFlowReturn on_text_sample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  const uint64_t generation = static_cast<SinkTag*>(data)->generation;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::string text(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    GstCaps* caps = gst_sample_get_caps(sample);
    const gchar* format =
        caps && gst_caps_get_size(caps) > 0 ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "format")
                                            : nullptr;
    // Markup is stripped only when the caps declare it; in other text a "<" is an ordinary
    // character.
    if (format && std::string(format) == "pango-markup") text = plain_text(text);
    Json lines = Json::array();
    size_t start = 0;
    // Splits at line feeds, trims a trailing carriage return and leaves out empty lines:
    // "a\r\n\nb" gives "a" and "b". Without another line feed, `end` becomes the text size and
    // `start` passes it, which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
      start = end + 1;
    }
    // Raising the serial before sending makes the timers of earlier texts harmless, so an
    // overlapping older subtitle cannot wipe this one.
    const uint64_t serial = ++text_serial;
    emit_event({{"type", "subtitle_text"}, {"generation", generation}, {"lines", lines}});
    // A text without a duration stays until the next one replaces it. A duration of 2.5 seconds
    // gives a timer of 2500 milliseconds.
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
      guint interval = static_cast<guint>(GST_BUFFER_DURATION(buffer) / GST_MSECOND);
      g_timeout_add(interval, clear_subtitle, new TextClear{generation, serial});
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// ---- Audio output ----

bool audio_output_starts() {
  // A throwaway sink tests the output without a pipeline; build_pipeline keeps the answer, so
  // later media skip the test.
  GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
  if (!sink) return false;
  // Going to READY is enough to make the sink choose and open a device; no sound is played.
  bool works = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  if (works && GST_IS_BIN(sink)) {
    // With no usable device autoaudiosink stands a fakesink in.
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
      GstElement* child = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(child);
      if (factory && std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "fakesink") {
        works = false;
      }
      // The iterator puts a reference to the child in the value; it must be released before the
      // value is filled again.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
  }
  // An element has to be back in the NULL state before its last reference is dropped.
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
  return works;
}

void note_no_audio(uint64_t generation) {
  if (helper.audio_notice_sent) return;
  helper.audio_notice_sent = true;
  emit_recoverable(generation, "no audio output could be started; playing the picture without sound");
}

// ---- Pipeline ----

double query_position(Media& media) {
  gint64 position = 0;
  // If the pipeline cannot answer, for example during a state change, the last known position is
  // kept and returned.
  if (media.playbin && gst_element_query_position(media.playbin, GST_FORMAT_TIME, &position) && position >= 0) {
    media.position = static_cast<double>(position) / GST_SECOND;
  }
  return media.position;
}

void query_duration(Media& media) {
  gint64 duration = 0;
  // An unknown duration leaves the old value, which starts at 0; other code takes 0 to mean that
  // there is no limit.
  if (media.playbin && gst_element_query_duration(media.playbin, GST_FORMAT_TIME, &duration) && duration >= 0) {
    media.duration = static_cast<double>(duration) / GST_SECOND;
  }
}

// Builds the same ids that the track list announces, so the program can match the two.
std::optional<std::string> selected_subtitle_id(const Media& media) {
  if (media.external_selected) return media.external_selected;
  if (media.text_index) return "sub-" + std::to_string(*media.text_index);
  return std::nullopt;
}

void emit_playback_state(Media& media) {
  // Nothing is reported before media_opened, although commands may already have changed the
  // volume, speed or pause state stored here.
  if (!media.opened) return;
  std::optional<std::string> audio;
  if (media.audio_index) audio = "audio-" + std::to_string(*media.audio_index);
  // The position is the stored one, so a caller that needs it fresh runs query_position first.
  // Reaching the end is reported as paused, since the picture no longer moves.
  emit_event({{"type", "playback_state"},
              {"generation", media.generation},
              {"position", media.position},
              {"duration", media.duration},
              {"paused", media.paused || media.ended},
              {"volume", media.volume},
              {"muted", media.muted},
              {"speed", media.speed},
              {"selected_audio_track", optional_json(audio)},
              {"selected_subtitle_track", optional_json(selected_subtitle_id(media))},
              {"subtitle_delay", media.subtitle_delay},
              {"interpolation_engine", "off"},
              {"interpolation_preset", nullptr},
              {"interpolation_target_fps", 60}});
}

// Gives embedded streams and registered files the same members, so the receiver handles one shape.
Json track_json(const std::string& id, const std::optional<std::string>& language, const std::string& label,
                bool is_default, const char* source_type, const std::optional<std::string>& cue_format,
                const std::optional<std::string>& cue_path) {
  return {{"id", id},
          {"language", optional_json(language)},
          {"label", label},
          {"is_default", is_default},
          {"is_forced", false},
          {"source_type", source_type},
          {"cue_format", optional_json(cue_format)},
          {"cue_path", optional_json(cue_path)},
          {"generation_status", "ready"},
          {"delay_seconds", 0.0},
          {"style", nullptr}};
}

// Lists one kind of embedded stream through the matching playbin signal. The id is the prefix plus
// the stream index, and the selection commands look for exactly that text.
Json stream_tracks(Media& media, const char* tags_signal, int count, const char* prefix, const char* fallback) {
  Json tracks = Json::array();
  for (int index = 0; index < count; ++index) {
    GstTagList* tags = nullptr;
    // The signal hands over a tag list that must be released, or null when the stream has no tags.
    g_signal_emit_by_name(media.playbin, tags_signal, index, &tags);
    std::optional<std::string> language;
    std::optional<std::string> title;
    if (tags) {
      gchar* text = nullptr;
      if (gst_tag_list_get_string(tags, GST_TAG_LANGUAGE_CODE, &text)) {
        language = text;
        g_free(text);
      }
      if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &text)) {
        title = text;
        g_free(text);
      }
      gst_tag_list_unref(tags);
    }
    // Without a title the label is numbered from 1 and names the language if known: index 0 with
    // "en" becomes "Audio 1 (en)". A title is used unchanged.
    std::string label = title ? *title : std::string(fallback) + " " + std::to_string(index + 1);
    if (!title && language) label += " (" + *language + ")";
    tracks.push_back(track_json(prefix + std::to_string(index), language, label, index == 0, "embedded",
                                std::nullopt, std::nullopt));
  }
  return tracks;
}

Json external_track_json(const ExternalTrack& track) {
  return track_json(track.id, track.language, track.label, false, "sidecar", std::string("srt"), track.path);
}

// Sends the whole list each time, embedded subtitles first and registered files after them, so the
// receiver can replace its old list.
void emit_track_list(Media& media) {
  Json subtitles = stream_tracks(media, "get-text-tags", media.text_count, "sub-", "Subtitles");
  for (const ExternalTrack& track : media.externals) subtitles.push_back(external_track_json(track));
  emit_event({{"type", "track_list"},
              {"generation", media.generation},
              {"audio", stream_tracks(media, "get-audio-tags", media.audio_count, "audio-", "Audio")},
              {"subtitles", subtitles}});
}

// Searches nested bins, because playbin builds its decoders inside bins of its own. The decoders
// exist only once the pipeline has prerolled, so an earlier call would find none.
std::optional<std::string> find_video_decoder(GstElement* playbin) {
  std::optional<std::string> name;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(playbin));
  GValue item = G_VALUE_INIT;
  while (!name && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory) {
      // The class is a path such as "Codec/Decoder/Video", possibly with further words; looking
      // for both words also finds hardware decoders and passes over audio ones.
      const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
      if (klass && std::strstr(klass, "Decoder") && std::strstr(klass, "Video")) {
        name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return name;
}

// Does nothing on a media without a pipeline, so it may be called twice. It must not run inside
// the bus callback of the same pipeline; the error paths therefore postpone it to an idle
// callback.
void stop_pipeline(Media& media) {
  if (media.bus_watch) {
    g_source_remove(media.bus_watch);
    media.bus_watch = 0;
  }
  if (media.playbin) {
    // This waits for the streaming threads to finish. The caller must not hold frames_lock here,
    // as deliver_frame may be waiting for it and neither side could go on.
    gst_element_set_state(media.playbin, GST_STATE_NULL);
    gst_object_unref(media.playbin);
    media.playbin = nullptr;
    media.audio_sink = nullptr;
  }
}

void close_current_media() {
  if (!helper.media) return;
  // The pipeline stops first, so that no streaming thread is left to deliver a frame while the
  // rest is taken down.
  stop_pipeline(*helper.media);
  helper.media.reset();
  // Declared outside the locked block, so the pool is destroyed after the lock is released instead
  // of while holding it.
  std::unique_ptr<SurfacePool> pool;
  {
    std::lock_guard guard(frames_lock);
    frames.active = false;
    pool = std::move(frames.pool);
  }
}

// Jumps to a position and also applies media.speed, because GStreamer sets the playback rate
// through a seek. Completion arrives later as ASYNC_DONE. Returns false without a pipeline or when
// the seek is refused.
bool seek_to(Media& media, double position) {
  if (!media.playbin) return false;
  // Seconds become nanoseconds: 12.5 gives 12500000000. A negative position counts as 0.
  const gint64 target = static_cast<gint64>(std::max(0.0, position) * GST_SECOND);
  media.seek_started = Clock::now();
  // Stored at once, so a state event sent before the seek completes already shows the target.
  media.position = std::max(0.0, position);
  // Flushing throws away queued old data, so the jump is immediate; the accurate flag asks for the
  // exact position instead of the nearest key frame.
  return gst_element_seek(media.playbin, media.speed, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                          target, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
}

// Brings playbin in line with text_index. The flags are read first and only the text bit is
// changed, because the same word also switches video, audio and other features.
void apply_text_selection(Media& media) {
  if (!media.playbin) return;
  guint flags = 0;
  g_object_get(media.playbin, "flags", &flags, nullptr);
  if (media.text_index) {
    flags |= PLAY_FLAG_TEXT;
    g_object_set(media.playbin, "current-text", *media.text_index, nullptr);
  } else {
    // Taken both when subtitles are off and when a registered file is selected, so embedded text
    // does not appear as well.
    flags &= ~PLAY_FLAG_TEXT;
  }
  g_object_set(media.playbin, "flags", flags, nullptr);
}

void apply_subtitle_delay(Media& media) {
  if (!media.playbin) return;
  // Not every playbin has this property, and setting a missing one makes GLib print a warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(media.playbin), "text-offset")) {
    g_object_set(media.playbin, "text-offset", static_cast<gint64>(media.subtitle_delay * GST_SECOND), nullptr);
  }
}

gboolean on_bus_message(GstBus*, GstMessage* message, gpointer);

// Creates the pipeline for media.path and asks for PAUSED. The preroll finishes later on the bus,
// where on_prerolled selects tracks, seeks and starts playing. On failure it sends fatal_error
// itself, marks the media as failed and returns false.
bool build_pipeline(Media& media) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) {
    emit_event({{"type", "fatal_error"},
                {"generation", media.generation},
                {"message", "GStreamer's playbin element is not installed"}});
    media.failed = true;
    return false;
  }
  // Stored before anything else can fail, so that stop_pipeline can release it.
  media.playbin = playbin;
  // The path becomes a file URI here, so no text from the program is ever read as a network address.
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(media.path.c_str(), &error);
  if (!uri) {
    emit_event({{"type", "fatal_error"},
                {"generation", media.generation},
                {"message", error ? error->message : "the path cannot be made a file URI"}});
    if (error) g_error_free(error);
    media.failed = true;
    stop_pipeline(media);
    return false;
  }
  g_object_set(playbin, "uri", uri, nullptr);
  g_free(uri);

  GstElement* video_sink = gst_element_factory_make("appsink", "frames");
  GstCaps* video_caps = gst_caps_from_string("video/x-raw,format=I420");
  // The sync setting hands out each frame when it is due. At most two wait in the sink, which
  // bounds the memory used, and the sink keeps no extra reference to the last sample.
  g_object_set(video_sink, "caps", video_caps, "sync", TRUE, "max-buffers", 2u, "enable-last-sample", FALSE,
               nullptr);
  gst_caps_unref(video_caps);
  GstAppSinkCallbacks video_callbacks{};
  video_callbacks.new_sample = on_video_sample;
  video_callbacks.new_preroll = on_video_preroll;
  // The sink copies the callback table, so a local one is enough. The tag lives until the sink
  // drops the callbacks and calls the destroy function.
  gst_app_sink_set_callbacks(GST_APP_SINK(video_sink), &video_callbacks, new SinkTag{media.generation},
                             [](gpointer data) { delete static_cast<SinkTag*>(data); });
  GstPad* video_pad = gst_element_get_static_pad(video_sink, "sink");
  // Watches the sink's own pad, so a rotation tag is seen in order with the frames that follow it.
  gst_pad_add_probe(video_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_video_event, new SinkTag{media.generation},
                    [](gpointer data) { delete static_cast<SinkTag*>(data); });
  gst_object_unref(video_pad);

  // Subtitles are sparse: the text sink must not hold up the preroll.
  GstElement* text_sink = gst_element_factory_make("appsink", "subtitles");
  GstCaps* text_caps = gst_caps_from_string("text/x-raw");
  // Synchronising makes each text arrive when it should be shown; on_text_sample relies on that
  // and keeps no schedule.
  g_object_set(text_sink, "caps", text_caps, "sync", TRUE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
  gst_caps_unref(text_caps);
  GstAppSinkCallbacks text_callbacks{};
  text_callbacks.new_sample = on_text_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(text_sink), &text_callbacks, new SinkTag{media.generation},
                             [](gpointer data) { delete static_cast<SinkTag*>(data); });

  // Tested once per run. A later error from the real sink turns the answer to false for this media
  // and for those opened afterwards.
  if (!helper.audio_available) helper.audio_available = audio_output_starts();
  GstElement* audio_sink = nullptr;
  if (*helper.audio_available) {
    audio_sink = gst_element_factory_make("autoaudiosink", nullptr);
  } else {
    audio_sink = gst_element_factory_make("fakesink", nullptr);
    // A fakesink does not wait for the clock by default; this makes it consume the sound at
    // playback speed.
    g_object_set(audio_sink, "sync", TRUE, nullptr);
    note_no_audio(media.generation);
  }
  media.audio_sink = audio_sink;

  // Playbin takes over the three new sinks. Volume and mute come from the media, so a restarted
  // pipeline sounds as the old one did.
  g_object_set(playbin, "video-sink", video_sink, "text-sink", text_sink, "audio-sink", audio_sink, "volume",
               media.volume, "mute", media.muted ? TRUE : FALSE, nullptr);
  apply_subtitle_delay(media);

  GstBus* bus = gst_element_get_bus(playbin);
  // The watch belongs to the default main context, which is why bus messages are handled on the
  // main loop and may touch the media without a lock.
  media.bus_watch = gst_bus_add_watch(bus, on_bus_message, nullptr);
  gst_object_unref(bus);
  // Makes the next ASYNC_DONE run the set-up branch of on_prerolled, also after a restart.
  media.prerolled = false;
  // PAUSED is requested even when the media should play at once: the streams and the start
  // position have to be settled between the preroll and the first moving picture.
  gst_element_set_state(playbin, GST_STATE_PAUSED);
  return true;
}

// Starts the same media again at `position` (after the audio output failed): same generation, same surfaces.
void restart_pipeline(Media& media) {
  // Must be read while the old pipeline still exists. The `opened` flag stays set, so the program
  // gets no second media_opened.
  media.start_position = query_position(media);
  media.play_after_preroll = !media.paused && !media.ended;
  stop_pipeline(media);
  {
    std::lock_guard guard(frames_lock);
    // The remembered preroll belonged to the old pipeline and must not swallow a frame of the new
    // one.
    frames.preroll_pending = false;
    // The new pipeline prerolls at the beginning of the file; this keeps that picture from
    // flashing up before the seek.
    if (media.start_position > 0.0) frames.skip_before = media.start_position;
  }
  build_pipeline(media);
}

// Handles every ASYNC_DONE of the pipeline. The first one after a build sets up tracks, start
// position and playing state; later ones mark the end of a seek or another state change and only
// refresh what is reported.
void on_prerolled(Media& media) {
  if (media.prerolled) {
    // Without a running measurement, the last seek latency is kept.
    if (media.seek_started) {
      media.seek_latency_ms = milliseconds_since(*media.seek_started);
      media.seek_started.reset();
    }
    query_position(media);
    emit_playback_state(media);
    return;
  }
  media.prerolled = true;
  query_duration(media);
  g_object_get(media.playbin, "n-audio", &media.audio_count, "n-text", &media.text_count, nullptr);
  // Only the first pipeline of a media announces it and picks the first audio and subtitle stream.
  // A restarted one keeps the program's choices.
  if (!media.opened) {
    media.opened = true;
    if (media.audio_count > 0) media.audio_index = 0;
    if (media.text_count > 0) media.text_index = 0;
    // Sent before media_announced is set. Until then deliver_frame holds back first_frame_ready,
    // so the order of the two events is kept; a frame that went out earlier is announced here
    // under the same lock.
    emit_event({{"type", "media_opened"}, {"generation", media.generation}, {"duration", media.duration}});
    std::lock_guard guard(frames_lock);
    frames.media_announced = true;
    if (frames.first_frame_sent && !frames.first_frame_announced) {
      frames.first_frame_announced = true;
      emit_event({{"type", "first_frame_ready"}, {"generation", media.generation}});
    }
  } else {
    // A new playbin starts with its own default stream, so the former choice has to be set again,
    // provided the index still exists.
    if (media.audio_index && *media.audio_index < media.audio_count) {
      g_object_set(media.playbin, "current-audio", *media.audio_index, nullptr);
    }
  }
  apply_text_selection(media);
  emit_track_list(media);
  media.decoder = find_video_decoder(media.playbin);
  // A fresh pipeline runs at normal speed from 0. A different speed needs a seek even when the
  // start is 0, since the rate is set by seeking.
  if (media.start_position > 0.0 || media.speed != 1.0) {
    const double start = media.start_position;
    seek_to(media, start);
    // This seek was not asked for by a command, so its duration is not reported as seek latency.
    media.seek_started.reset();
  }
  if (media.play_after_preroll) gst_element_set_state(media.playbin, GST_STATE_PLAYING);
  emit_playback_state(media);
}

// Ends playback of the media but not the helper. Setting `failed` takes effect at once:
// current_media returns null and further bus messages are ignored, while the teardown waits for
// the main loop to be idle.
void fail_media(Media& media, const std::string& message) {
  emit_event({{"type", "fatal_error"}, {"generation", media.generation}, {"message", message}});
  media.failed = true;
  // The failed pipeline goes once its bus callback has returned; the helper stays ready for the next media.
  g_idle_add(
      [](gpointer data) -> gboolean {
        // The generation is passed instead of a pointer, because another media may have been
        // opened before this runs; that one must not be closed.
        const uint64_t generation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
        if (helper.media && helper.media->generation == generation && helper.media->failed) close_current_media();
        return G_SOURCE_REMOVE;
      },
      reinterpret_cast<gpointer>(static_cast<uintptr_t>(media.generation)));
}

gboolean on_bus_message(GstBus*, GstMessage* message, gpointer) {
  // The watch stays installed; stop_pipeline is what removes it.
  if (!helper.media || !helper.media->playbin || helper.media->failed) return G_SOURCE_CONTINUE;
  Media& media = *helper.media;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      std::string text = error && error->message ? error->message : "GStreamer error";
      // The debug text goes to the log only; the program receives the plain message.
      log_line("pipeline error: " + text + (debug ? std::string(" (") + debug + ")" : ""));
      if (error) g_error_free(error);
      g_free(debug);
      // The error may come from autoaudiosink itself or from the device sink it created inside, so
      // ancestors are checked too.
      const bool from_audio = media.audio_sink && GST_MESSAGE_SRC(message) &&
                              (GST_MESSAGE_SRC(message) == GST_OBJECT(media.audio_sink) ||
                               gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(media.audio_sink)));
      // The first audio failure costs the sound, not the media: the pipeline is rebuilt with a
      // fakesink. Once audio is marked unavailable, an error from the audio side is treated as
      // fatal like any other, so restarts cannot repeat without end.
      if (from_audio && helper.audio_available.value_or(true)) {
        helper.audio_available = false;
        // Restarting removes this very watch and releases the pipeline, so it has to wait until
        // the callback has returned. By then the media may be gone or have failed, hence the new
        // check.
        g_idle_add(
            [](gpointer) -> gboolean {
              if (helper.media && !helper.media->failed) restart_pipeline(*helper.media);
              return G_SOURCE_REMOVE;
            },
            nullptr);
        break;
      }
      fail_media(media, text);
      break;
    }
    case GST_MESSAGE_WARNING: {
      GError* error = nullptr;
      gst_message_parse_warning(message, &error, nullptr);
      if (error) {
        log_line(std::string("pipeline warning: ") + error->message);
        g_error_free(error);
      }
      break;
    }
    case GST_MESSAGE_EOS: {
      // The end is reported once; a seek, or resuming after the end, clears the flag and allows it
      // again.
      if (media.ended) break;
      media.ended = true;
      query_position(media);
      // The last position can fall just short: 59.96 of 60 seconds is reported as 60. With an
      // unknown duration the queried position stands.
      if (media.duration > 0.0) media.position = std::max(media.position, media.duration);
      emit_event({{"type", "playback_ended"}, {"generation", media.generation}, {"position", media.position}});
      emit_playback_state(media);
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      // Only the pipeline as a whole counts; a single element being ready says nothing about the
      // others.
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(media.playbin)) on_prerolled(media);
      break;
    case GST_MESSAGE_DURATION_CHANGED: query_duration(media); break;
    default: break;
  }
  return G_SOURCE_CONTINUE;
}

// ---- Commands ----

// A command whose members do not fit; the line is answered with recoverable_error and the helper goes on.
struct BadCommand : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a reference into the command, valid as long as the command is. A member holding null
// counts as present.
const Json& member(const Json& command, const char* name) {
  auto found = command.find(name);
  if (found == command.end()) throw BadCommand(std::string("missing member \"") + name + "\"");
  return *found;
}

// Accepts integers as well as fractions and returns both as double.
double number_member(const Json& command, const char* name) {
  const Json& value = member(command, name);
  if (!value.is_number()) throw BadCommand(std::string("member \"") + name + "\" is not a finite number");
  double number = value.get<double>();
  if (!std::isfinite(number)) throw BadCommand(std::string("member \"") + name + "\" is not a finite number");
  return number;
}

bool bool_member(const Json& command, const char* name) {
  const Json& value = member(command, name);
  if (!value.is_boolean()) throw BadCommand(std::string("member \"") + name + "\" is not a boolean");
  return value.get<bool>();
}

std::string string_member(const Json& command, const char* name) {
  const Json& value = member(command, name);
  if (!value.is_string()) throw BadCommand(std::string("member \"") + name + "\" is not a string");
  return value.get<std::string>();
}

// A missing member and a null one give the same result; a caller that must tell them apart checks
// with member first.
std::optional<std::string> optional_string_member(const Json& command, const char* name) {
  auto found = command.find(name);
  if (found == command.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw BadCommand(std::string("member \"") + name + "\" is not a string or null");
  return found->get<std::string>();
}

// Refuses negative numbers and fractions, and also 5.0, which JSON parsing stores as a
// floating-point number.
uint64_t unsigned_member(const Json& command, const char* name) {
  const Json& value = member(command, name);
  if (!value.is_number_unsigned()) throw BadCommand(std::string("member \"") + name + "\" is not an unsigned integer");
  return value.get<uint64_t>();
}

void say_hello() {
  // The ready event goes first, before the capabilities. No media is involved, so neither event
  // names a generation of one.
  emit_event({{"type", "ready"}, {"protocol_version", PROTOCOL_VERSION}});
  emit_event({{"type", "capabilities_changed"},
              {"zero_cpu_copy", false},
              {"copy_mode", SHARED_MEMORY},
              {"interpolation_engines", Json::array()},
              {"svp_status", nullptr}});
  if (helper.dmabuf_requested) {
    emit_event({{"type", "gpu_path_changed"},
                {"generation", nullptr},
                {"zero_cpu_copy", false},
                {"copy_mode", SHARED_MEMORY},
                {"fallback_reason", DMABUF_FALLBACK}});
  }
}

// Replaces whatever is open. All members are read and checked before the old media is closed, so a
// malformed command leaves the current playback untouched.
void open_media(const Json& command) {
  const uint64_t generation = unsigned_member(command, "generation");
  // Required to be present; its value is not used here.
  member(command, "item_id");
  std::string path = string_member(command, "path");
  double resume = 0.0;
  // Unlike the other members this one is forgiving: missing, null, negative or of another type, it
  // means starting at the beginning.
  if (auto found = command.find("resume_position"); found != command.end() && found->is_number()) {
    resume = found->get<double>();
    if (!std::isfinite(resume) || resume < 0.0) resume = 0.0;
  }
  const bool autoplay = bool_member(command, "autoplay");

  // Has to come before the frame state is reset, so that no thread of the old pipeline is still
  // delivering into it.
  close_current_media();
  {
    std::lock_guard guard(frames_lock);
    // Starts all counters, flags and the rotation afresh; the new generation then shuts out
    // anything left from the old one.
    frames = FrameSide{};
    frames.pool = std::make_unique<SurfacePool>(helper.channel, generation);
    frames.active = true;
    frames.generation = generation;
    frames.opened_at = Clock::now();
    if (resume > 0.0) frames.skip_before = resume;
  }
  // Reset together with the frame counters. These are unsigned, so subtracting an old 500 from a
  // new 0 would wrap round to an enormous frame rate.
  helper.last_produced = 0;
  helper.last_presented = 0;
  helper.last_diagnostics = Clock::now();
  auto media = std::make_unique<Media>();
  media->generation = generation;
  media->path = path;
  media->paused = !autoplay;
  media->play_after_preroll = autoplay;
  media->start_position = resume;
  // Stored before the pipeline is built, since the bus callback and the clean-up in fail_media
  // look for the media in the helper.
  helper.media = std::move(media);
  if (path.empty()) {
    fail_media(*helper.media, "no media path was given");
    return;
  }
  build_pipeline(*helper.media);
}

// The media that commands may act on, or null if there is none, it has failed, or it has no
// pipeline. The pointer is borrowed and must not be kept past the current command.
Media* current_media() {
  if (!helper.media || helper.media->failed || !helper.media->playbin) return nullptr;
  return helper.media.get();
}

void set_paused(bool paused) {
  Media* media = current_media();
  if (!media) return;
  // A repeated request is ignored, with one exception: asking to play at the end starts over, even
  // if `paused` was already false.
  if (media->paused == paused && !(media->ended && !paused)) return;
  media->paused = paused;
  // Only the wish is recorded; on_prerolled acts on it after the start position has been set.
  if (!media->prerolled) {
    media->play_after_preroll = !paused;
  } else if (paused) {
    gst_element_set_state(media->playbin, GST_STATE_PAUSED);
  } else {
    if (media->ended) {
      // A pipeline at its end has nothing left to play, so it is sent back to 0 before it starts.
      media->ended = false;
      seek_to(*media, 0.0);
    }
    gst_element_set_state(media->playbin, GST_STATE_PLAYING);
  }
  query_position(*media);
  emit_playback_state(*media);
}

void seek(double position) {
  Media* media = current_media();
  if (!media) return;
  // The pipeline cannot seek yet, so the target replaces the start position. It is not limited
  // here because the duration is still unknown.
  if (!media->prerolled) {
    media->start_position = position;
    return;
  }
  // A target past a known end becomes the end: 75 in a 60-second media gives 60.
  if (media->duration > 0.0) position = std::min(position, media->duration);
  // Cleared before seeking, so that the end can be reported again and the state no longer counts
  // as paused for that reason.
  media->ended = false;
  seek_to(*media, position);
  emit_playback_state(*media);
}

// Looks for the id among those the track list announced. An unknown one is answered with
// recoverable_error and the present track stays.
void select_audio_track(const std::string& id) {
  Media* media = current_media();
  if (!media) return;
  for (int index = 0; index < media->audio_count; ++index) {
    if (id == "audio-" + std::to_string(index)) {
      media->audio_index = index;
      g_object_set(media->playbin, "current-audio", index, nullptr);
      emit_playback_state(*media);
      return;
    }
  }
  emit_recoverable(media->generation, "no audio track has the id \"" + id + "\"");
}

void show_external_lines(Media& media, std::vector<std::string> lines) {
  // on_cue_tick calls this every 50 milliseconds, and most calls bring the lines that are already
  // shown.
  if (lines == media.external_lines) return;
  media.external_lines = lines;
  emit_event({{"type", "subtitle_text"}, {"generation", media.generation}, {"lines", lines}});
}

// Takes the id of an embedded stream or a registered file; no id turns subtitles off. The id is
// resolved completely before anything changes, so an unknown one leaves the selection as it was.
void select_subtitle_track(const std::optional<std::string>& id) {
  Media* media = current_media();
  if (!media) return;
  std::optional<int> text_index;
  std::optional<std::string> external;
  if (id) {
    bool found = false;
    for (int index = 0; index < media->text_count && !found; ++index) {
      if (*id == "sub-" + std::to_string(index)) {
        text_index = index;
        found = true;
      }
    }
    for (const ExternalTrack& track : media->externals) {
      if (!found && track.id == *id) {
        external = track.id;
        found = true;
      }
    }
    if (!found) {
      emit_recoverable(media->generation, "no subtitle track has the id \"" + *id + "\"");
      return;
    }
  }
  media->text_index = text_index;
  media->external_selected = external;
  // Timers of the former track's texts must not clear what the new selection shows.
  ++text_serial;
  apply_text_selection(*media);
  media->external_lines = {"\n"};  // forces the next external update out
  if (external) {
    for (const ExternalTrack& track : media->externals) {
      if (track.id == *external) show_external_lines(*media, lines_at(track.cues, query_position(*media) - media->subtitle_delay));
    }
  } else {
    // Takes the old text away immediately; the next lines come when the embedded stream has some,
    // or not at all when subtitles are off.
    media->external_lines.clear();
    emit_event({{"type", "subtitle_text"}, {"generation", media->generation}, {"lines", Json::array()}});
  }
  emit_playback_state(*media);
}

// Reads and parses the file before the media is changed, so an unreadable file adds nothing and is
// answered with recoverable_error. Several files can be registered for one media.
void register_subtitle_track(const Json& command) {
  const uint64_t generation = unsigned_member(command, "generation");
  ExternalTrack track;
  track.id = string_member(command, "id");
  track.path = string_member(command, "path");
  track.label = string_member(command, "label");
  track.language = optional_string_member(command, "language");
  const bool select = bool_member(command, "select");
  Media* media = current_media();
  if (!media || media->generation != generation) return;  // for a media no longer open
  std::string error;
  auto cues = read_subtitle_file(track.path, error);
  if (!cues) {
    emit_recoverable(generation, error);
    return;
  }
  track.cues = std::move(*cues);
  bool replaced = false;
  // An id that is already registered takes the new contents in its old place, so the list holds no
  // id twice.
  for (ExternalTrack& existing : media->externals) {
    if (existing.id == track.id) {
      existing = track;
      replaced = true;
    }
  }
  if (!replaced) media->externals.push_back(track);
  emit_event({{"type", "subtitle_track_added"}, {"generation", generation}, {"track", external_track_json(track)}});
  // Before the media is open there is no list to send yet; on_prerolled sends one that includes
  // this file.
  if (media->opened) emit_track_list(*media);
  if (select) select_subtitle_track(track.id);
}

// Carries out one parsed command. The caller has made sure that "type" is a string. Unfit members
// and unknown types throw, and handle_line turns that into recoverable_error. Values are checked
// before the media is looked up, so a bad value is reported even when nothing is open.
void handle_command(const Json& command) {
  const std::string type = command["type"].get<std::string>();
  if (type == "hello") {
    unsigned_member(command, "protocol_version");
    say_hello();
  } else if (type == "open_media") {
    open_media(command);
  } else if (type == "close_media") {
    const uint64_t generation = unsigned_member(command, "generation");
    // A close that arrives after the next media was opened names the older generation and must not
    // end the new one.
    if (helper.media && helper.media->generation == generation) close_current_media();
  } else if (type == "set_paused") {
    set_paused(bool_member(command, "paused"));
  } else if (type == "seek") {
    seek(std::max(0.0, number_member(command, "position")));
  } else if (type == "set_volume") {
    // Out-of-range volumes are brought to the nearest limit instead of being refused: 12 becomes
    // 10. The value 1 is normal loudness.
    const double volume = std::clamp(number_member(command, "volume"), 0.0, 10.0);
    if (Media* media = current_media()) {
      media->volume = volume;
      g_object_set(media->playbin, "volume", volume, nullptr);
      emit_playback_state(*media);
    }
  } else if (type == "set_muted") {
    const bool muted = bool_member(command, "muted");
    if (Media* media = current_media()) {
      media->muted = muted;
      g_object_set(media->playbin, "mute", muted ? TRUE : FALSE, nullptr);
      emit_playback_state(*media);
    }
  } else if (type == "set_speed") {
    const double speed = number_member(command, "speed");
    if (speed <= 0.0) throw BadCommand("the speed must be above 0");
    if (Media* media = current_media()) {
      // The speed is stored first, because seek_to reads it. Before the preroll nothing more is
      // needed: on_prerolled seeks when the speed differs from 1.
      media->speed = speed;
      if (media->prerolled) seek_to(*media, query_position(*media));
      emit_playback_state(*media);
    }
  } else if (type == "select_audio_track") {
    select_audio_track(string_member(command, "track_id"));
  } else if (type == "select_subtitle_track") {
    // Null is a valid choice and means no subtitles, but leaving the member out is an error; this
    // call tells the two apart.
    member(command, "track_id");
    select_subtitle_track(optional_string_member(command, "track_id"));
  } else if (type == "set_subtitle_delay") {
    const double seconds = number_member(command, "seconds");
    if (Media* media = current_media()) {
      media->subtitle_delay = seconds;
      // Covers embedded text. Registered files take the new delay into account at the next cue
      // tick.
      apply_subtitle_delay(*media);
      emit_playback_state(*media);
    }
  } else if (type == "register_subtitle_track") {
    register_subtitle_track(command);
  } else if (type == "set_interpolation") {
    const std::string engine = string_member(command, "engine");
    // "off" is the state the helper is already in, so it needs no answer.
    if (engine != "off") {
      emit_recoverable(helper.media ? std::optional<uint64_t>(helper.media->generation) : std::nullopt,
                       "frame interpolation engine \"" + engine + "\" is not available; interpolation stays off");
    }
  } else if (type == "set_viewport" || type == "set_visible" || type == "pointer_move" || type == "pointer_down" ||
             type == "pointer_up" || type == "scroll" || type == "key" || type == "set_hud_visible" ||
             type == "set_fullscreen") {
    // The program draws the picture and handles input itself.
  } else {
    throw BadCommand("unknown command type \"" + type + "\"");
  }
}

// Handles one complete line, without its line feed. Blank lines are skipped silently; a problem
// with JSON or with members ends in one recoverable_error, and the next line is handled as usual.
void handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // With exceptions switched off, text that is not JSON comes back as a discarded value.
  Json command = Json::parse(line, nullptr, false);
  if (command.is_discarded()) {
    emit_recoverable(std::nullopt, "command line is not JSON");
    return;
  }
  if (!command.is_object()) {
    emit_recoverable(std::nullopt, "command line is not a JSON object");
    return;
  }
  auto type = command.find("type");
  if (type == command.end() || !type->is_string()) {
    emit_recoverable(std::nullopt, "command line has no string member \"type\"");
    return;
  }
  try {
    handle_command(command);
  } catch (const BadCommand& bad) {
    emit_recoverable(std::nullopt, "invalid " + type->get<std::string>() + " command: " + bad.what());
  } catch (const nlohmann::json::exception& bad) {
    emit_recoverable(std::nullopt, "invalid " + type->get<std::string>() + " command: " + bad.what());
  }
}

// ---- Main loop sources ----

void begin_stop() {
  // The first call decides; a later one must not start the alarm again.
  if (helper.stopping) return;
  helper.stopping = true;
  // Whatever a streaming thread is stuck on, the helper is gone within the program's 2 seconds.
  std::signal(SIGALRM, [](int) { ::_exit(0); });
  ::alarm(1);
  // Takes effect when the current callback has returned; run then closes the media and the process
  // ends normally if it manages to before the alarm.
  g_main_loop_quit(helper.loop);
}

// Reads until nothing is left, which relies on standard input being non-blocking; otherwise the
// last read would hold up the whole main loop. Bytes are gathered in pending_input, as one read
// may bring several commands or only part of one.
gboolean on_stdin(gint fd, GIOCondition, gpointer) {
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      begin_stop();
      return G_SOURCE_REMOVE;
    }
    if (got == 0) {
      // The program closing standard input is the signal to quit. A last line without a line feed
      // is not carried out.
      begin_stop();
      return G_SOURCE_REMOVE;
    }
    size_t start = 0;
    const size_t size = static_cast<size_t>(got);
    while (start < size) {
      // Without a line feed the rest of the chunk is kept for the next read.
      const char* newline = static_cast<const char*>(std::memchr(chunk + start, '\n', size - start));
      const size_t end = newline ? static_cast<size_t>(newline - chunk) : size;
      if (!helper.skipping_long_line) helper.pending_input.append(chunk + start, end - start);
      // The limit of 1048576 bytes is checked on the gathered line, so it holds across reads. The
      // error is sent once; the remaining bytes are thrown away until the line feed, which ends
      // the skipping below.
      if (helper.pending_input.size() > MAX_COMMAND_LINE) {
        if (!helper.skipping_long_line) {
          emit_recoverable(std::nullopt,
                           "command line exceeds " + std::to_string(MAX_COMMAND_LINE) + " bytes; it was skipped");
        }
        helper.pending_input.clear();
        helper.skipping_long_line = true;
      }
      if (!newline) break;
      if (!helper.skipping_long_line) {
        std::string line;
        // Empties the buffer before the command runs, so the next line starts clean.
        line.swap(helper.pending_input);
        handle_line(line);
        if (helper.stopping) return G_SOURCE_REMOVE;
      }
      helper.skipping_long_line = false;
      start = end + 1;
    }
  }
}

// Receives one packet from the program, normally the news that a surface buffer is free again, and
// passes it to the pool. Packet sockets keep message boundaries, so one read is one message and
// nothing has to be gathered.
gboolean on_channel(gint fd, GIOCondition condition, gpointer) {
  char data[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  iovec vector{data, sizeof data};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  // No descriptors are expected here, but any that come along now belong to this process; closing
  // them keeps them from piling up. This happens before the message is examined, so ignored
  // packets are covered as well.
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); got >= 0 && part; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
      // The length includes the header; what remains, divided by the size of an int, is the number
      // of descriptors.
      const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
        ::close(received);
      }
    }
  }
  if (got < 0) {
    // Nothing to read just now; GLib calls again when there is.
    if (errno == EAGAIN || errno == EINTR) return G_SOURCE_CONTINUE;
    log_line(std::string("surface channel failed: ") + std::strerror(errno));
    return G_SOURCE_REMOVE;
  }
  if (got == 0) {
    // The program closed its end; frames can no longer be handed over, but the commands still decide the end.
    if (condition & (G_IO_HUP | G_IO_ERR)) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }
  Json message = Json::parse(std::string(data, static_cast<size_t>(got)), nullptr, false);
  if (!message.is_object() || message.value("type", "") != "frame_release" || !message.contains("release") ||
      !message["release"].is_object()) {
    log_line("ignored a surface packet that is not a frame release");
    return G_SOURCE_CONTINUE;
  }
  const Json& release = message["release"];
  // A missing member is read as null, which fails the same test as a value of the wrong type.
  if (!release.value("generation", Json()).is_number_unsigned() ||
      !release.value("buffer_id", Json()).is_number_unsigned() ||
      !release.value("sequence", Json()).is_number_unsigned()) {
    log_line("ignored a frame release without its three numbers");
    return G_SOURCE_CONTINUE;
  }
  const uint64_t generation = release["generation"].get<uint64_t>();
  const uint64_t buffer_id = release["buffer_id"].get<uint64_t>();
  const uint64_t sequence = release["sequence"].get<uint64_t>();
  std::lock_guard guard(frames_lock);
  // The pool must be the one that issued the buffer, since ids of an older media could name other
  // buffers now. The id is checked before it is narrowed: 4294967296 would otherwise turn into 0.
  if (frames.pool && frames.pool->generation() == generation && buffer_id <= UINT32_MAX) {
    frames.pool->release(static_cast<uint32_t>(buffer_id), sequence);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_state_tick(gpointer) {
  // While paused or ended the position stands still, and the commands that change anything send
  // the state themselves.
  if (Media* media = current_media(); media && media->opened && !media->paused && !media->ended) {
    query_position(*media);
    emit_playback_state(*media);
  }
  return G_SOURCE_CONTINUE;
}

// Registered subtitle files are timed here, against the pipeline's position.
gboolean on_cue_tick(gpointer) {
  Media* media = current_media();
  if (!media || !media->external_selected || !media->opened) return G_SOURCE_CONTINUE;
  for (const ExternalTrack& track : media->externals) {
    if (track.id == *media->external_selected) {
      show_external_lines(*media, lines_at(track.cues, query_position(*media) - media->subtitle_delay));
    }
  }
  return G_SOURCE_CONTINUE;
}

// Sends the figures for the open media. The rates cover the time since the previous tick as
// measured, because a timer may be late: 60 frames in 1.2 seconds are 50 per second.
gboolean on_diagnostics_tick(gpointer) {
  Media* media = current_media();
  if (!media) return G_SOURCE_CONTINUE;
  // The lower limit keeps the divisions below from using an interval near 0.
  const double seconds = std::max(1e-3, std::chrono::duration<double>(Clock::now() - helper.last_diagnostics).count());
  helper.last_diagnostics = Clock::now();
  Json event;
  {
    // Held while the counters are read and the event is built, so the figures belong together; the
    // event is sent after the lock is released.
    std::lock_guard guard(frames_lock);
    const double produced_fps = static_cast<double>(frames.produced - helper.last_produced) / seconds;
    const double presented_fps = static_cast<double>(frames.presented - helper.last_presented) / seconds;
    helper.last_produced = frames.produced;
    helper.last_presented = frames.presented;
    event = {{"type", "diagnostics"},
             {"generation", media->generation},
             {"produced_fps", produced_fps},
             {"presented_fps", presented_fps},
             {"dropped_frames", frames.dropped},
             {"zero_cpu_copy", false},
             {"fallback_reason", helper.dmabuf_requested ? Json(DMABUF_FALLBACK) : Json(nullptr)},
             {"decoder", optional_json(media->decoder)},
             {"hardware_device", nullptr},
             {"source_fps", optional_json(frames.source_fps)},
             {"queue_depth", frames.pool ? Json(frames.pool->busy_count()) : Json(nullptr)},
             {"queue_latency_ms", nullptr},
             {"accepted_frames", frames.presented},
             {"draw_completed_frames", nullptr},
             {"av_drift_ms", nullptr},
             {"interpolation_engine", "off"},
             {"surface_mode", SHARED_MEMORY},
             {"width", frames.width ? Json(*frames.width) : Json(nullptr)},
             {"height", frames.height ? Json(*frames.height) : Json(nullptr)},
             {"first_frame_latency_ms", optional_json(frames.first_frame_latency_ms)},
             {"seek_latency_ms", optional_json(media->seek_latency_ms)}};
  }
  emit_event(event);
  return G_SOURCE_CONTINUE;
}

// Sets up the process, runs the main loop until begin_stop ends it, and cleans up. Returns 2 when
// the surface channel is missing or unsuitable, before GStreamer is started.
int run(int argc, char** argv) {
  // Writing to a pipe or socket the program has closed then returns an error instead of killing
  // the helper.
  std::signal(SIGPIPE, SIG_IGN);
  const char* surface_fd = std::getenv("QUILLMARSH_SURFACE_FD");
  if (!surface_fd || !*surface_fd) {
    log_line("QUILLMARSH_SURFACE_FD is not set: this program is started by quillmarsh");
    return 2;
  }
  char* end = nullptr;
  const long channel = std::strtol(surface_fd, &end, 10);
  int type = 0;
  socklen_t type_size = sizeof type;
  // The whole text must be a number, so "12x" is refused, and the descriptor must be a
  // sequenced-packet socket, because on_channel depends on message boundaries.
  if (*end != '\0' || channel < 0 || channel > INT32_MAX ||
      ::getsockopt(static_cast<int>(channel), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_SEQPACKET) {
    log_line(std::string("QUILLMARSH_SURFACE_FD does not name a sequenced-packet socket: ") + surface_fd);
    return 2;
  }
  helper.channel = static_cast<int>(channel);
  ::fcntl(helper.channel, F_SETFD, FD_CLOEXEC);
  const char* dmabuf = std::getenv("QUILLMARSH_NATIVE_DMABUF");
  helper.dmabuf_requested = dmabuf && std::string(dmabuf) == "1";

  gst_init(&argc, &argv);
  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  // Uses the default context, the same one that idle callbacks, timers and bus watches attach to,
  // so they all run on this thread.
  helper.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_unix_fd_add(helper.channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_channel, nullptr);
  g_timeout_add(250, on_state_tick, nullptr);
  // Registered subtitles can therefore appear up to about 50 milliseconds late; the interval is
  // shorter than that of the state events for this reason.
  g_timeout_add(50, on_cue_tick, nullptr);
  g_timeout_add(1000, on_diagnostics_tick, nullptr);
  g_main_loop_run(helper.loop);

  // Stops the streaming threads while the shared state they use still exists.
  close_current_media();
  g_main_loop_unref(helper.loop);
  return 0;
}

}  // namespace
}  // namespace quillmarsh_native_video

int main(int argc, char** argv) { return quillmarsh_native_video::run(argc, argv); }
