/*
 * Converts the LADA records between JSON text and structs, and stores deployment.json and
 * readiness.json durably. Reading goes from parse_document, which refuses bad syntax, excess depth
 * and repeated names, to a reader that takes members through Members under their dotted path. The
 * first problem is thrown as ReadError and comes back to the caller as text in the Read result.
 * Writing builds ordered JSON, serialises it before the target is touched, then writes and syncs
 * it. The member names in the readers and writers must stay in step, because what is written here
 * has to be readable here.
 */
#include "addons/lada/records.h"

#include "util/strict_json.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace quillmarsh::addons::lada {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Evidence objects are free-form but still bounded: a report of nested
// brackets must not exhaust the reading thread.
constexpr std::size_t MAX_DEPTH = 128;

// Thrown inside a reader; the reader's caller gets its text as the error.
struct ReadError {
  // Not derived from std::exception, so it passes the JSON handlers and ends only in read_text or
  // parse_backend_compatibility.
  std::string text;
};

// Being noreturn lets a reader with a return value end in this call without a return statement.
[[noreturn]] void fail(std::string text) { throw ReadError{std::move(text)}; }

// Takes the errno value as an argument, so a caller can save it before another call overwrites it.
std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The root has an empty path and adds no dot: "" with "cuda" gives cuda, while
// backend_compatibility.cuda with "package" gives backend_compatibility.cuda.package.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// What a value of the wrong type was, for the error text.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      // A string of more than 64 bytes is named by type only, which keeps the error text short.
      if (text.size() > 64) return "string";
      // The replace handler is needed because dump otherwise throws on bytes that are not UTF-8,
      // and the caller would lose the error being described.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Reached by the kinds that JSON text cannot produce, such as binary.
    default: return "value";
  }
}

// The string "7" under protocol_version gives: invalid type: string "7" for protocol_version,
// expected u32, with the path set in backquotes.
[[noreturn]] void wrong_type(const json& value, const std::string& path, std::string_view expected) {
  fail("invalid type: " + describe(value) + " for `" + path + "`, expected " + std::string(expected));
}

// The text of one document as a value, refusing a member name that any
// object repeats.
json parse_document(std::string_view text) {
  // The JSON library by itself keeps one value of a repeated name without complaint, so the
  // tracker watches the members while the text is parsed.
  util::JsonMemberTracker tracker(MAX_DEPTH);
  json value;
  try {
    value = util::parse_tracked(text, tracker);
  } catch (const json::exception& error) {
    fail(util::plain_json_error_text(error));
  } catch (const util::JsonDepthExceeded& error) {
    fail(error.what());
  }
  // Looked at only after a successful parse, so a syntax or depth error is reported ahead of a
  // duplicate.
  if (const auto& duplicate = tracker.duplicate()) fail("duplicate field `" + join(duplicate->path, duplicate->key) + "`");
  return value;
}

// An empty path means the document itself, and the message then leaves out the field name.
void expect_object(const json& value, const std::string& path, std::string_view what) {
  if (value.is_object()) return;
  if (path.empty()) fail("invalid type: " + describe(value) + ", expected " + std::string(what));
  wrong_type(value, path, what);
}

// The members of one record object, read by name under its path.
class Members {
 public:
  // Keeps a reference to the object, which must outlive this reader; the path is its own copy. The
  // readers here copy values out into the record, so nothing points into the parsed document once
  // it is gone.
  Members(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  std::string path(std::string_view key) const { return join(path_, key); }

  // Absent: nothing.
  const json* find(std::string_view key) const {
    const auto found = object_.find(std::string(key));
    return found == object_.end() ? nullptr : &*found;
  }
  const json& required(std::string_view key) const {
    // A null member counts as present here; it is refused afterwards by the type check, as null
    // and not as missing.
    const json* value = find(key);
    if (!value) fail("missing field `" + path(key) + "`");
    return *value;
  }
  // Absent or null: nothing.
  const json* optional(std::string_view key) const {
    const json* value = find(key);
    return value && !value->is_null() ? value : nullptr;
  }

  std::string string(std::string_view key) const { return string_value(required(key), path(key)); }
  bool boolean(std::string_view key) const {
    // Strict: 0, 1 and the string "true" are wrong types, not booleans.
    const json& value = required(key);
    if (!value.is_boolean()) wrong_type(value, path(key), "a boolean");
    return value.get<bool>();
  }
  std::uint32_t u32(std::string_view key) const {
    const json& value = required(key);
    // A parsed text holds non-negative integers as unsigned; a value built in
    // code may hold them as signed.
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
      // Lossless, since the value is known to be non-negative. 4294967295 is accepted; 4294967296
      // falls through to the error below.
      const auto number = value.get<std::uint64_t>();
      if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
    }
    // Numbers that do not fit, such as -1, 1.5 or 4294967296, are invalid values; anything that is
    // not a number is a wrong type.
    if (value.is_number()) fail("invalid value: " + value.dump() + " for `" + path(key) + "`, expected u32");
    wrong_type(value, path(key), "u32");
  }
  std::optional<std::string> optional_string(std::string_view key) const {
    // Only absence and null give nothing; a present value of another type still fails.
    const json* value = optional(key);
    if (!value) return std::nullopt;
    return string_value(*value, path(key));
  }

  static std::string string_value(const json& value, const std::string& path) {
    if (!value.is_string()) wrong_type(value, path, "a string");
    return value.get<std::string>();
  }

 private:
  const json& object_;
  std::string path_;
};

// Compares against the text the writers use for the same enum, so a written value reads back as
// itself. The match is exact, including case, and a miss lists the accepted names in array order.
template <class Enum, std::size_t N>
Enum enum_value(const json& value, const std::string& path, const std::array<Enum, N>& accepted,
                std::string_view (*text_of)(Enum)) {
  const std::string text = Members::string_value(value, path);
  for (Enum candidate : accepted)
    if (text_of(candidate) == text) return candidate;
  std::string message = "unknown variant `" + text + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(text_of(accepted[i])) + "`";
  }
  fail(std::move(message));
}

// Leaves out Auto: an installed or active backend is a concrete one, and a record naming Auto
// there is refused. Only the configured preference is read with the list that includes it.
constexpr std::array<LadaBackend, 2> BACKENDS{LadaBackend::Cuda, LadaBackend::Xpu};
constexpr std::array<LadaBackend, 3> PREFERENCES{LadaBackend::Auto, LadaBackend::Cuda, LadaBackend::Xpu};
// A status missing from this list could still be written by serialise_readiness but would be
// refused on reading. A new enumerator has to be added here and the array size raised with it.
constexpr std::array<LadaReadinessStatus, 11> STATUSES{
    LadaReadinessStatus::UnsupportedPlatform, LadaReadinessStatus::NotInstalled,
    LadaReadinessStatus::AcceleratorUnavailable, LadaReadinessStatus::IncompatibleDriver,
    LadaReadinessStatus::Downloading, LadaReadinessStatus::Installing,
    LadaReadinessStatus::Probing, LadaReadinessStatus::RepairRequired,
    LadaReadinessStatus::UpdateAvailable, LadaReadinessStatus::Ready,
    LadaReadinessStatus::RuntimeFailure};

LadaBackend backend(const Members& members, std::string_view key) {
  return enum_value(members.required(key), members.path(key), BACKENDS, backend_text);
}
// Null or absence means no backend is active; an unknown name is an error and does not become
// nothing.
std::optional<LadaBackend> optional_backend(const Members& members, std::string_view key) {
  const json* value = members.optional(key);
  if (!value) return std::nullopt;
  return enum_value(*value, members.path(key), BACKENDS, backend_text);
}

// The first element that is not a string fails the whole list and is named by its zero-based
// index, so a bad second issue is reported as issues[1].
std::vector<std::string> string_list(const json& value, const std::string& path) {
  if (!value.is_array()) wrong_type(value, path, "a sequence of strings");
  std::vector<std::string> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i)
    list.push_back(Members::string_value(value[i], path + "[" + std::to_string(i) + "]"));
  return list;
}

// The path is the prefix for error texts: a missing package reads
// backend_compatibility.cuda.package inside a deployment, but cuda.package when the value is read
// on its own with an empty path. Both the CUDA and the XPU record are required, whichever backend
// is installed.
LadaBackendCompatibility read_compatibility(const json& value, const std::string& path) {
  expect_object(value, path, "backend compatibility records");
  const Members members(value, path);
  LadaBackendCompatibility compatibility;
  {
    const json& cuda_value = members.required("cuda");
    expect_object(cuda_value, members.path("cuda"), "a CUDA compatibility record");
    const Members cuda(cuda_value, members.path("cuda"));
    compatibility.cuda.package = cuda.string("package");
    compatibility.cuda.variant = cuda.string("variant");
    compatibility.cuda.minimum_driver_major = cuda.u32("minimum_driver_major");
  }
  {
    const json& xpu_value = members.required("xpu");
    expect_object(xpu_value, members.path("xpu"), "an XPU compatibility record");
    const Members xpu(xpu_value, members.path("xpu"));
    compatibility.xpu.package = xpu.string("package");
    compatibility.xpu.kernel_drivers = string_list(xpu.required("kernel_drivers"), xpu.path("kernel_drivers"));
    compatibility.xpu.requires_render_node = xpu.boolean("requires_render_node");
  }
  return compatibility;
}

// Every member is required, and the first that is missing or has the wrong type ends the reading.
// Members with other names are ignored.
LadaDeployment read_deployment_value(const json& value) {
  expect_object(value, "", "a LADA deployment object");
  const Members members(value, "");
  LadaDeployment deployment;
  deployment.addon_version = members.string("addon_version");
  deployment.protocol_version = members.u32("protocol_version");
  deployment.upstream_revision = members.string("upstream_revision");
  deployment.model_revision = members.string("model_revision");
  deployment.backend_compatibility = read_compatibility(members.required("backend_compatibility"), "backend_compatibility");
  deployment.selected_backend = backend(members, "selected_backend");
  deployment.selected_package = members.string("selected_package");
  // Only the types are checked here; judging the digests belongs to check_deployment_pins.
  const json& digests = members.required("artifact_sha256");
  if (!digests.is_object()) wrong_type(digests, "artifact_sha256", "a map of strings");
  for (const auto& [key, digest] : digests.items())
    deployment.artifact_sha256.emplace(key, Members::string_value(digest, join("artifact_sha256", key)));
  // Both paths are taken as written; check_deployment_files resolves them and checks that they lie
  // inside the deployment.
  deployment.executable = members.string("executable");
  deployment.probe_config = members.string("probe_config");
  return deployment;
}

// Status and configured_backend are required, while reason, active_backend and probe_evidence may
// be absent or null, matching the nulls that serialise_readiness writes.
LadaReadiness read_readiness_value(const json& value) {
  expect_object(value, "", "a LADA readiness object");
  const Members members(value, "");
  LadaReadiness readiness;
  readiness.status = enum_value(members.required("status"), "status", STATUSES, readiness_status_text);
  readiness.reason = members.optional_string("reason");
  readiness.configured_backend =
      enum_value(members.required("configured_backend"), "configured_backend", PREFERENCES, backend_text);
  readiness.active_backend = optional_backend(members, "active_backend");
  // Any value other than null is copied as it is, without asking for an object.
  if (const json* evidence = members.optional("probe_evidence")) readiness.probe_evidence = *evidence;
  return readiness;
}

// Absent evidence becomes an empty object, so later lookups find no proof in it. Null is not
// treated as absent here: it fails as a wrong type.
json evidence_object(const Members& members, std::string_view key) {
  const json* value = members.find(key);
  if (!value) return json::object();
  if (!value->is_object()) wrong_type(*value, members.path(key), "an object");
  return *value;
}

// Reads only the shape of the report. Whether its claims hold is decided in probe.cpp, so a report
// with ready set to false or a foreign revision still parses.
SidecarProbeReport read_report_value(const json& value) {
  expect_object(value, "", "a LADA probe report object");
  const Members members(value, "");
  SidecarProbeReport report;
  report.addon_version = members.string("addon_version");
  report.protocol_version = members.u32("protocol_version");
  report.upstream_revision = members.string("upstream_revision");
  report.revision_compatible = members.boolean("revision_compatible");
  report.model_revision = members.string("model_revision");
  report.model_revision_compatible = members.boolean("model_revision_compatible");
  report.weights_ready = members.boolean("weights_ready");
  // Kept as text, so an unexpected name does not fail the parse; proves_readiness compares it with
  // the backend that was requested.
  report.requested_backend = members.string("requested_backend");
  report.active_backend = optional_backend(members, "active_backend");
  report.ready = members.boolean("ready");
  report.reason = members.optional_string("reason");
  // The list may be left out, but null is refused as a wrong type because find does not skip it.
  if (const json* issues = members.find("issues")) report.issues = string_list(*issues, "issues");
  report.backend_evidence = evidence_object(members, "backend_evidence");
  report.model_evidence = evidence_object(members, "model_evidence");
  report.model_error = members.optional_string("model_error");
  report.backend_error = members.optional_string("backend_error");
  return report;
}

// The parsed document lives until the reader has returned, which is what the references in Members
// rely on. Only ReadError becomes the error text; other exceptions, such as a failed allocation,
// pass through to the caller.
template <class T, class Reader>
Read<T> read_text(std::string_view text, Reader reader) {
  try {
    return reader(parse_document(text));
  } catch (ReadError& error) {
    return std::move(error.text);
  }
}

// A free-form value in the file's record form, its object keys ascending at
// every level (nlohmann::json keeps them sorted already).
ordered_json sorted_free_form(const json& value) {
  // The ordered form keeps insertion order, so copying members in the source's ascending order
  // fixes the order in the file. It recurses once per nesting level, and the depth limit on parsed
  // text bounds that for evidence that came from a report.
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json object = ordered_json::object();
      for (const auto& [key, member] : value.items()) object[key] = sorted_free_form(member);
      return object;
    }
    case json::value_t::array: {
      ordered_json array = ordered_json::array();
      for (const json& element : value) array.push_back(sorted_free_form(element));
      return array;
    }
    case json::value_t::null: return nullptr;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    // Handled apart from signed integers, so values above the signed 64-bit maximum, such as
    // 18446744073709551615, keep their value.
    case json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return value.get<std::string>();
    default: return nullptr;
  }
}

template <class Value>
ordered_json optional_json(const std::optional<Value>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json optional_backend_json(const std::optional<LadaBackend>& value) {
  return value ? ordered_json(backend_text(*value)) : ordered_json(nullptr);
}

// The file form; throws nlohmann's type error for a text that is not UTF-8.
std::string pretty(const ordered_json& value) { return value.dump(2); }

// Writes the whole buffer, going on after interrupted writes; 0 or errno.
int write_all(int fd, std::string_view bytes) {
  // A write may take only part of the buffer: with 10 bytes left and 4 written, the next round
  // starts at the fifth byte. An interrupted call wrote nothing and is repeated with the same
  // bytes.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Flushes a directory's entries so a creation or rename in it is durable; 0 or errno.
int sync_directory(const fs::path& dir) {
  // O_DIRECTORY makes the open fail when the path is not a directory.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The errno of fsync is saved before the close, which could overwrite it.
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace

Read<LadaDeployment> parse_deployment(std::string_view text) {
  return read_text<LadaDeployment>(text, read_deployment_value);
}

Read<LadaReadiness> parse_readiness(std::string_view text) {
  return read_text<LadaReadiness>(text, read_readiness_value);
}

Read<SidecarProbeReport> parse_probe_report(std::string_view text) {
  return read_text<SidecarProbeReport>(text, read_report_value);
}

// For a value that is already parsed, so neither the depth limit nor the duplicate check applies
// here. The empty path makes error texts start at cuda or xpu.
Read<LadaBackendCompatibility> parse_backend_compatibility(const nlohmann::json& value) {
  try {
    return read_compatibility(value, "");
  } catch (ReadError& error) {
    return std::move(error.text);
  }
}

// Insertion order is the order in the output. The names must match those in read_compatibility,
// while reading does not depend on their order.
nlohmann::ordered_json backend_compatibility_to_json(const LadaBackendCompatibility& compatibility) {
  ordered_json cuda = ordered_json::object();
  cuda["package"] = compatibility.cuda.package;
  cuda["variant"] = compatibility.cuda.variant;
  cuda["minimum_driver_major"] = compatibility.cuda.minimum_driver_major;
  ordered_json xpu = ordered_json::object();
  xpu["package"] = compatibility.xpu.package;
  xpu["kernel_drivers"] = compatibility.xpu.kernel_drivers;
  xpu["requires_render_node"] = compatibility.xpu.requires_render_node;
  ordered_json object = ordered_json::object();
  object["cuda"] = std::move(cuda);
  object["xpu"] = std::move(xpu);
  return object;
}

// The counterpart of read_deployment_value: a member added to one is needed in the other. Throws
// the JSON library's type error when a text or path is not valid UTF-8, which write_deployment
// turns into its error text.
std::string serialise_deployment(const LadaDeployment& deployment) {
  ordered_json object = ordered_json::object();
  object["addon_version"] = deployment.addon_version;
  object["protocol_version"] = deployment.protocol_version;
  object["upstream_revision"] = deployment.upstream_revision;
  object["model_revision"] = deployment.model_revision;
  object["backend_compatibility"] = backend_compatibility_to_json(deployment.backend_compatibility);
  object["selected_backend"] = backend_text(deployment.selected_backend);
  object["selected_package"] = deployment.selected_package;
  ordered_json digests = ordered_json::object();
  for (const auto& [key, digest] : deployment.artifact_sha256) digests[key] = digest;  // the map is sorted
  object["artifact_sha256"] = std::move(digests);
  object["executable"] = deployment.executable.string();
  object["probe_config"] = deployment.probe_config.string();
  return pretty(object);
}

// Absent optionals are written as null rather than left out, so the file has the same five members
// for every status; read_readiness_value takes those nulls back as absent.
std::string serialise_readiness(const LadaReadiness& readiness) {
  ordered_json object = ordered_json::object();
  object["status"] = readiness_status_text(readiness.status);
  object["reason"] = optional_json(readiness.reason);
  object["configured_backend"] = backend_text(readiness.configured_backend);
  object["active_backend"] = optional_backend_json(readiness.active_backend);
  object["probe_evidence"] = readiness.probe_evidence ? sorted_free_form(*readiness.probe_evidence) : ordered_json(nullptr);
  return pretty(object);
}

std::optional<std::string> write_deployment(const std::filesystem::path& state_dir, const LadaDeployment& deployment) {
  std::error_code error;
  // A directory that already exists is not an error.
  fs::create_directories(state_dir, error);
  if (error) return "Failed to create LADA deployment directory: " + error.message();
  std::string bytes;
  try {
    // Serialised before the target is opened, because opening truncates it: a record that cannot
    // be serialised leaves an existing deployment.json as it was.
    bytes = serialise_deployment(deployment);
  } catch (const json::exception& failure) {
    return "Failed to serialize LADA deployment: " + util::plain_json_error_text(failure);
  }
  const fs::path target = state_dir / "deployment.json";
  const util::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return "Failed to write LADA deployment: " + system_text(errno);
  if (const int failure = write_all(file.get(), bytes)) return "Failed to write LADA deployment: " + system_text(failure);
  // The contents are flushed first and the directory entry after them; a newly created file needs
  // both to survive a crash.
  if (::fsync(file.get()) != 0) return "Failed to sync LADA deployment: " + system_text(errno);
  if (const int failure = sync_directory(state_dir))
    return "Failed to sync LADA deployment directory: " + system_text(failure);
  return std::nullopt;
}

// Replaces readiness.json by renaming a finished temporary file over it, so a reader sees either
// the old record or the new one and not a half-written one. Returns nothing on success, otherwise
// the text of the first step that failed.
std::optional<std::string> write_readiness(const std::filesystem::path& state_dir, const LadaReadiness& readiness) {
  std::error_code error;
  fs::create_directories(state_dir, error);
  if (error) return "Failed to create LADA state directory: " + error.message();

  const fs::path target = state_dir / "readiness.json";
  // Placed in the same directory so that the rename stays within one filesystem. The fresh UUID
  // keeps two writers from sharing a temporary file, and the name looks like
  // .readiness.json.UUID.tmp.
  const fs::path temporary = state_dir / ("." + target.filename().string() + "." + util::make_uuid_v4() + ".tmp");

  std::string bytes;
  try {
    // Done before the temporary file exists, so this failure can return at once with nothing to
    // remove.
    bytes = serialise_readiness(readiness);
  } catch (const json::exception& failure) {
    return "Failed to serialize LADA readiness: " + util::plain_json_error_text(failure);
  }

  // From here on a failure removes the temporary path; once the rename has
  // happened the path is gone and the removal finds nothing.
  std::optional<std::string> outcome;
  {
    // Each step runs only if the one before succeeded. The flush must precede the rename, or a
    // crash could leave the final name pointing at contents that never reached the disk.
    const util::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      outcome = "Failed to create LADA readiness state: " + system_text(errno);
    } else if (const int failure = write_all(file.get(), bytes)) {
      outcome = "Failed to write LADA readiness: " + system_text(failure);
    } else if (::fsync(file.get()) != 0) {
      outcome = "Failed to sync LADA readiness: " + system_text(errno);
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
      outcome = "Failed to commit LADA readiness: " + system_text(errno);
    } else if (const int sync_failure = sync_directory(state_dir)) {
      // By now the rename has happened and the new record is visible; what failed is making the
      // rename durable.
      outcome = "Failed to sync LADA state directory: " + system_text(sync_failure);
    }
  }
  if (outcome) ::unlink(temporary.c_str());
  return outcome;
}

// Leaves the active backend and the evidence empty, so a verdict built here claims no working
// accelerator. The Ready verdict in probe.cpp is built directly because it carries both.
LadaReadiness readiness_with_status(LadaReadinessStatus status, LadaBackend configured, std::string reason) {
  return LadaReadiness{status, std::move(reason), configured, std::nullopt, std::nullopt};
}

// Uses the report's own member names, with null for absent optionals, so the result has the shape
// that read_report_value accepts. Text that is not UTF-8 is not noticed here, only when the
// readiness is serialised.
nlohmann::json probe_report_to_json(const SidecarProbeReport& report) {
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  json object = json::object();
  object["addon_version"] = report.addon_version;
  object["protocol_version"] = report.protocol_version;
  object["upstream_revision"] = report.upstream_revision;
  object["revision_compatible"] = report.revision_compatible;
  object["model_revision"] = report.model_revision;
  object["model_revision_compatible"] = report.model_revision_compatible;
  object["weights_ready"] = report.weights_ready;
  object["requested_backend"] = report.requested_backend;
  object["active_backend"] = report.active_backend ? json(backend_text(*report.active_backend)) : json(nullptr);
  object["ready"] = report.ready;
  object["reason"] = text_or_null(report.reason);
  object["issues"] = report.issues;
  object["backend_evidence"] = report.backend_evidence;
  object["model_evidence"] = report.model_evidence;
  object["model_error"] = text_or_null(report.model_error);
  object["backend_error"] = text_or_null(report.backend_error);
  return object;
}

// One matching issue is enough, and the names are compared exactly. accelerator_unavailable is not
// among them, since judge answers it with a fresh diagnosis instead.
bool has_repair_issue(const SidecarProbeReport& report) {
  for (const std::string& issue : report.issues)
    if (issue == "weights_invalid" || issue == "incompatible_protocol" || issue == "incompatible_revision") return true;
  return false;
}

// The last resort in judge, when the report offers no error or reason of its own. The view refers
// to a string literal, so it stays valid for the whole run of the program.
std::string_view unproven_accelerator_reason() { return "The LADA runtime probe did not prove an active accelerator"; }

}  // namespace quillmarsh::addons::lada
