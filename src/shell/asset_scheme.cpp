/*
 * Serves local files to web pages: a percent-encoded request path becomes a resolved file, a
 * status with headers and a byte window, and at last a WebKit response. answer() copies what it
 * needs from the request into a Job, work() calls plan() and opens or reads the file on a GTask
 * worker thread, and finish() builds the response from the Job. The task owns the Job, which keeps
 * it alive across both threads. The status chosen by plan() decides whether the body is a stream,
 * a block of bytes or a short message.
 */
#include "shell/asset_scheme.h"

#include "config/shell_config.h"

#include <boost/url/pct_string_view.hpp>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <fstream>

namespace quillmarsh::shell::asset_scheme {

namespace {

// The whole text must be decimal digits: from_chars takes no sign or leading blank here, "12x"
// fails because parsing stops before the end, and a value beyond 64 bits comes back as an error.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::string content_type_for(const std::filesystem::path& file) {
  gboolean uncertain = FALSE;
  // The guess uses the name alone, with no data passed, so planning an answer never reads the
  // file's contents.
  gchar* type = g_content_type_guess(file.filename().c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string result = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return result;
}

// The file, offset and length keep their defaults, so finish() finds neither bytes nor a stream in
// the Job and sends the message as the body.
Plan refuse(int status, std::string message) {
  Plan refusal;
  refusal.status = status;
  refusal.content_type = "text/plain";
  refusal.message = std::move(message);
  return refusal;
}

}  // namespace

std::optional<std::filesystem::path> requested_path(std::string_view raw_path) {
  // Exactly one leading slash is the URI's own. What follows must decode to an absolute path, so
  // "/home/u/a.png" leaves the relative "home/u/a.png" and is turned down.
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  auto checked = boost::urls::make_pct_string_view(raw_path);
  if (!checked) return std::nullopt;
  const std::string decoded = checked->decode();
  // An encoded %00 would end the path early wherever it is passed on as a C string.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path path(decoded);
  if (!path.is_absolute()) return std::nullopt;
  // This folds "." and ".." in the text only; links on disk are followed later, by canonical() in
  // plan().
  return path.lexically_normal();
}

// For a file of 1000 bytes, "bytes=0-499" gives first 0 and length 500, "bytes=-200" gives first
// 800 and length 200, and "bytes=1000-" is unsatisfiable.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  auto text = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (text.compare(0, unit.size(), unit) != 0 || text.find(',') != std::string::npos) return {};
  auto span = std::string_view(text).substr(unit.size());
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return {};
  auto first_text = trim(span.substr(0, dash));
  auto last_text = trim(span.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    auto suffix = parse_number(last_text);
    if (!suffix) return {};
    // Leaving here for an empty file keeps size - 1 below from wrapping around.
    if (*suffix == 0 || size == 0) return RangeRequest{std::nullopt, true};
    // A suffix longer than the file means the whole file: 5000 against 1000 bytes starts at 0
    // instead of underflowing.
    first = *suffix >= size ? 0 : size - *suffix;
    last = size - 1;
  } else {
    auto start = parse_number(first_text);
    if (!start) return {};
    // An empty file also ends here, since every start is at least 0, so the size - 1 further down
    // cannot wrap.
    if (*start >= size) return RangeRequest{std::nullopt, true};
    std::optional<std::uint64_t> end = last_text.empty() ? std::optional<std::uint64_t>(size - 1)
                                                         : parse_number(last_text);
    if (!end || *end < *start) return {};
    first = *start;
    last = std::min(*end, size - 1);
  }
  // Both bounds are inclusive, hence the + 1, and first <= last holds by now, so the length is at
  // least 1. "bytes=0-" on a file of 20000000 bytes is cut to 8388608, that is bytes 0 to 8388607.
  return RangeRequest{ByteRange{first, std::min(last - first + 1, MAX_RANGE_BYTES)}, false};
}

Plan plan(const AssetScope& scope, std::string_view raw_path, std::optional<std::string_view> range_header) {
  auto path = requested_path(raw_path);
  if (!path) return refuse(400, "not an absolute file path");
  std::error_code error;
  // canonical() fails for a missing file and follows symbolic links, so a link inside the scope is
  // judged by its target. The scope check must therefore come after it.
  auto resolved = std::filesystem::canonical(*path, error);
  // A missing file inside the scope and any file outside it answer alike, so
  // the page cannot probe what exists outside the scope.
  if (error || !scope.is_allowed(resolved)) return refuse(403, "path not allowed on the asset scope");
  // Directories, pipes and devices stop here; a failed lookup also counts as not regular.
  if (!std::filesystem::is_regular_file(resolved, error)) return refuse(403, "path not allowed on the asset scope");
  const std::uint64_t size = std::filesystem::file_size(resolved, error);
  if (error) return refuse(403, "path not allowed on the asset scope");

  Plan answer;
  // work() opens this resolved path, the same one the scope check was given, not the path as
  // requested.
  answer.file = resolved;
  answer.content_type = content_type_for(resolved);
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  auto request = range_header ? parse_range(*range_header, size) : RangeRequest{};
  if (request.unsatisfiable) {
    auto refusal = refuse(416, "range not satisfiable");
    refusal.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return refusal;
  }
  if (request.range) {
    answer.status = 206;
    answer.offset = request.range->first;
    answer.length = request.range->length;
    // The end is inclusive: offset 800 and length 200 of 1000 bytes read "bytes 800-999/1000".
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(answer.offset) + "-" +
                                                     std::to_string(answer.offset + answer.length - 1) + "/" +
                                                     std::to_string(size));
  } else {
    // No cap applies here, because a 200 body is streamed rather than held in memory.
    answer.length = size;
  }
  return answer;
}

namespace {

// Carries one request to the worker thread and back, with its own copies of the request's strings.
// At most one of the two pointers is set, and the destructor drops that reference, so a Job must
// not be copied once either is filled.
struct Job {
  std::shared_ptr<AssetScope> scope;
  std::string raw_path;
  std::optional<std::string> range;
  Plan plan;
  GBytes* range_bytes = nullptr;  // the bytes of a 206 answer
  GInputStream* whole = nullptr;  // the stream of a 200 answer
  ~Job() {
    if (range_bytes) g_bytes_unref(range_bytes);
    if (whole) g_object_unref(whole);
  }
};

// The outcome travels in the Job; the task's own result is always TRUE, even for a refusal. No
// WebKit object is touched on this thread.
void work(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto& job = *static_cast<Job*>(data);
  job.plan = plan(*job.scope, job.raw_path, job.range);
  if (job.plan.status == 206) {
    std::ifstream in(job.plan.file, std::ios::binary);
    // parse_range() has capped the length, so this buffer never exceeds MAX_RANGE_BYTES.
    std::string bytes(job.plan.length, '\0');
    in.seekg(static_cast<std::streamoff>(job.plan.offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The headers already promise an exact length, so a file that failed to open or has shrunk
    // since plan() measured it turns into a 500 instead of a short body.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) job.plan = refuse(500, "cannot read the file");
    else job.range_bytes = g_bytes_new(bytes.data(), bytes.size());
  } else if (job.plan.status == 200) {
    GFile* file = g_file_new_for_path(job.plan.file.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (stream) job.whole = G_INPUT_STREAM(stream);
    else job.plan = refuse(500, "cannot read the file");
  }
  g_task_return_boolean(task, TRUE);
}

void finish(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto& job = *static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  const auto& answer = job.plan;
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (job.whole) {
    // The extra reference lets all three branches end with the same unref of the stream, while the
    // Job keeps its own.
    stream = G_INPUT_STREAM(g_object_ref(job.whole));
    length = static_cast<gint64>(answer.length);
  } else if (job.range_bytes) {
    stream = g_memory_input_stream_new_from_bytes(job.range_bytes);
    length = static_cast<gint64>(g_bytes_get_size(job.range_bytes));
  } else {
    // The message is copied because WebKit may still read the stream after the task has deleted
    // the Job.
    stream = g_memory_input_stream_new_from_data(g_strdup(answer.message.c_str()),
                                                 static_cast<gssize>(answer.message.size()), g_free);
    length = static_cast<gint64>(answer.message.size());
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  auto* job = new Job{*static_cast<std::shared_ptr<AssetScope>*>(data), {}, {}, {}};
  const char* path = webkit_uri_scheme_request_get_path(request);
  job->raw_path = path ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* range = soup_message_headers_get_one(headers, "Range")) job->range = range;
  // The request must outlive this callback; finish() drops the reference taken here.
  GTask* task = g_task_new(nullptr, nullptr, &finish, g_object_ref(request));
  g_task_set_task_data(task, job, [](gpointer owned) { delete static_cast<Job*>(owned); });
  g_task_run_in_thread(task, &work);
  g_object_unref(task);
}

}  // namespace

void register_scheme(WebKitWebContext* web_context, std::shared_ptr<AssetScope> scope) {
  const std::string scheme(config::ASSET_SCHEME);
  // The context owns this heap copy of the pointer and deletes it through the callback. Every Job
  // holds a further copy, so a request still running keeps the scope alive.
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(), &answer, new std::shared_ptr<AssetScope>(std::move(scope)),
      [](gpointer owned) { delete static_cast<std::shared_ptr<AssetScope>*>(owned); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quillmarsh::shell::asset_scheme
