#include "routes/create/import.h"

#include "app/state.h"
#include "routes/create/controller.h"
#include "routes/create/credential.h"
#include "routes/request_steps.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/upstream.h"
#include "services/create/destination.h"
#include "services/create/output_file.h"
#include "services/create/placement.h"
#include "services/metadata/sidecar.h"
#include "util/domain_error.h"
#include "util/strict_json.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
using server::AppError;
using server::RequestContext;
using server::Response;

constexpr std::string_view INVALID_REQUEST = "Invalid import request";
constexpr std::string_view INVALID_OUTPUT = "Invalid generation output";
constexpr std::string_view NO_DIRECTORY = "Choose an image directory in the selected library";
constexpr std::string_view METADATA_UNREACHABLE = "Could not load executed generation metadata";
constexpr std::string_view OUTPUT_UNAVAILABLE = "Generation output is unavailable or the studio has expired";
constexpr std::string_view INVALID_METADATA = "Invalid generation metadata";
constexpr std::string_view OUTPUT_UNREACHABLE = "Could not load generation output";
constexpr std::string_view OUTPUT_TOO_LARGE = "Generation output exceeds the import limit";
constexpr std::string_view DOWNLOAD_INTERRUPTED = "Output download was interrupted";

constexpr std::size_t TOKEN_MAX = 128;
// Far deeper than four members need; the bound keeps a bracket bomb cheap.
constexpr std::size_t REQUEST_DEPTH = 16;
constexpr auto METADATA_TIME_LIMIT = std::chrono::seconds(70);
// The metadata goes into the picture's sidecar, which holds no more.
constexpr std::size_t METADATA_BODY_LIMIT = services::metadata::MAX_SIDECAR_BYTES;
// The download goes to the blocking pool in batches of about this size: few
// enough hand-overs to cost nothing, small enough that the next batch is
// read while the one before is hashed and written.
constexpr std::size_t WRITE_BATCH = 2 * 1024 * 1024;

struct ImportRequest {
  std::string session_id;
  std::string output_id;
  std::string library_id;
  std::int64_t directory_id = 0;
};
QUILLMARSH_RECORD(ImportRequest, REQUIRED(session_id), REQUIRED(output_id), REQUIRED(library_id),
                  REQUIRED(directory_id));

AppError invalid_request() { return AppError::bad_request(std::string(INVALID_REQUEST)); }

ImportRequest parse_import_request(std::string_view body) {
  const auto value = util::parse_strict_json(body, REQUEST_DEPTH);
  // The record reader also takes an array of the members; the import takes
  // only its object.
  if (!value || !value->is_object()) throw invalid_request();
  ImportRequest parsed;
  try {
    server::extract_detail::DecodePath path;
    server::extract_detail::decode_json(*value, path, parsed);
  } catch (const std::exception&) {
    throw invalid_request();
  }
  return parsed;
}

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The whole body, at most IMPORT_BODY_LIMIT bytes. A long one arrives
// streamed (the route asks for it), so that it is refused with this
// route's own answer, after the credential, rather than the connection's.
asio::awaitable<std::string> read_import_body(server::Request& request) {
  if (!request.body_source) {
    if (request.body.size() > IMPORT_BODY_LIMIT) throw invalid_request();
    co_return std::move(request.body);
  }
  auto& source = *request.body_source;
  if (source.declared_length().value_or(0) > IMPORT_BODY_LIMIT) throw invalid_request();
  std::string body;
  try {
    while (const auto piece = co_await source.next()) {
      if (body.size() + piece->size() > IMPORT_BODY_LIMIT) throw invalid_request();
      body.append(*piece);
    }
  } catch (const server::BodyReadError&) {
    throw invalid_request();
  }
  co_return body;
}

#pragma GCC diagnostic pop

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw util::DomainError::internal("IO error: SHA-256 is unavailable");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
      throw util::DomainError::internal("IO error: SHA-256 failed");
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
      throw util::DomainError::internal("IO error: SHA-256 failed");
    std::string text;
    text.reserve(length * 2);
    for (unsigned int k = 0; k < length; ++k) text += fmt::format("{:02x}", digest[k]);
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The download in progress: the temporary file and the digest of what was
// written to it. Shared with the batch being written, so that a request
// whose coroutine goes away leaves nothing behind once that batch is done.
struct Download {
  explicit Download(services::create::OutputTempFile file) : temp(std::move(file)) {}
  services::create::OutputTempFile temp;
  Sha256 digest;
};

// Hashes and writes the download's batches on the blocking pool, one at a
// time and in order, while the request's task reads the next one.
class BatchWriter {
 public:
  BatchWriter(const asio::any_io_executor& executor, std::shared_ptr<asio::thread_pool> pool,
              std::shared_ptr<Download> download)
      : pool_(std::move(pool)), download_(std::move(download)), done_(std::make_shared<Done>(executor, 1)) {}

  // Waits for the batch before (its failure is thrown), then hands this one over.
  asio::awaitable<void> write(std::string batch, bool last) {
    co_await wait();
    pending_ = true;
    asio::post(*pool_, [download = download_, done = done_, batch = std::move(batch), last] {
      std::exception_ptr failure;
      try {
        download->digest.update(batch);
        download->temp.write_all(std::as_bytes(std::span(batch.data(), batch.size())));
        if (last) download->temp.finish();
      } catch (...) {
        failure = std::current_exception();
      }
      done->try_send(boost::system::error_code(), failure);
    });
  }

  // Waits for the batch being written, if any; throws its failure.
  asio::awaitable<void> wait() {
    if (!pending_) co_return;
    auto [ec, failure] = co_await done_->async_receive(asio::as_tuple(asio::use_awaitable));
    pending_ = false;
    if (ec) throw boost::system::system_error(ec, "writing the download");
    if (failure) std::rethrow_exception(failure);
  }

 private:
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
  std::shared_ptr<asio::thread_pool> pool_;
  std::shared_ptr<Download> download_;
  std::shared_ptr<Done> done_;
  bool pending_ = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One metadata document of the output: its answer, or a request that got none.
asio::awaitable<server::UpstreamFetchResult> fetch_document(app::AppState& state,
                                                           const addons::manager::SidecarEndpoint& controller,
                                                           const std::string& url) {
  auto request = server::make_upstream_request(
      "GET", url, {{std::string(addons::manager::SIDECAR_TOKEN_HEADER), controller.token}});
  const server::UpstreamFetchLimits limits{.connect_timeout = state.outbound_client.connect_timeout,
                                           .whole_timeout = METADATA_TIME_LIMIT,
                                           .read_body = true,
                                           .body_limit = METADATA_BODY_LIMIT};
  co_return co_await server::upstream_fetch(std::move(request), limits);
}

bool success_status(unsigned status) { return status >= 200 && status <= 299; }

// The provenance of the output, else (a controller that offers none
// answers 404) its metadata, as any JSON value.
asio::awaitable<nlohmann::json> fetch_generation_metadata(app::AppState& state,
                                                          const addons::manager::SidecarEndpoint& controller,
                                                          const std::string& output_url) {
  const std::string provenance_url = output_url + "/provenance";
  auto answer = co_await fetch_document(state, controller, provenance_url);
  if (answer.failure == server::UpstreamFetchResult::Failure::Request)
    throw AppError::service_unavailable(std::string(METADATA_UNREACHABLE));
  if (answer.head->result_int() == 404) {
    const std::string metadata_url = output_url + "/metadata";
    answer = co_await fetch_document(state, controller, metadata_url);
    if (answer.failure == server::UpstreamFetchResult::Failure::Request)
      throw AppError::service_unavailable(std::string(METADATA_UNREACHABLE));
  }
  if (!success_status(answer.head->result_int())) throw AppError::bad_request(std::string(OUTPUT_UNAVAILABLE));
  if (!answer.ok()) throw AppError::service_unavailable(std::string(INVALID_METADATA));
  auto document = util::parse_json_within_depth(answer.body, services::metadata::MAX_SIDECAR_DEPTH);
  if (!document) throw AppError::service_unavailable(std::string(INVALID_METADATA));
  co_return std::move(*document);
}

// Streams the answer's body through `writer`: counted against the limit,
// each piece to arrive within `stall_limit` of the one before. Every byte
// is written, the file finished and synced, when this returns.
asio::awaitable<void> stream_output(server::UpstreamExchange& exchange,
                                    const std::shared_ptr<server::UpstreamExchange>& shared, BatchWriter& writer,
                                    std::chrono::milliseconds stall_limit) {
  std::uint64_t total = 0;
  std::string batch;
  for (;;) {
    std::optional<std::string> piece;
    server::set_upstream_deadline(exchange, std::chrono::steady_clock::now() + stall_limit);
    bool broken = false;
    try {
      piece = co_await server::next_upstream_piece(shared);
    } catch (const boost::system::system_error&) {
      broken = true;
    }
    if (broken) throw AppError::service_unavailable(std::string(DOWNLOAD_INTERRUPTED));
    if (!piece) break;
    total += piece->size();
    if (total > OUTPUT_DOWNLOAD_LIMIT) throw AppError::bad_request(std::string(OUTPUT_TOO_LARGE));
    if (batch.empty() && piece->size() >= WRITE_BATCH) {
      batch = std::move(*piece);
    } else {
      batch += *piece;
    }
    if (batch.size() >= WRITE_BATCH) {
      co_await writer.write(std::move(batch), false);
      batch.clear();
    }
  }
  co_await writer.write(std::move(batch), true);
  co_await writer.wait();
}

#pragma GCC diagnostic pop

}  // namespace

bool is_valid_output_token(std::string_view text) {
  if (text.empty() || text.size() > TOKEN_MAX) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Response> import_output(RequestContext& context) {
  auto& state = *context.state;
  const auto shared_state = context.state;
  auto& pool = *state.blocking_pool;
  server::Request& request = context.request;

  {
    const server::Request* head = &request;
    const auto check = [head, shared_state] { return require_creation_credential(*head, *shared_state); };
    if (auto refusal = co_await server::run_blocking(pool, check)) throw *refusal;
  }

  const auto body = co_await read_import_body(request);
  const auto wanted = parse_import_request(body);
  if (!is_valid_output_token(wanted.session_id) || !is_valid_output_token(wanted.output_id))
    throw AppError::bad_request(std::string(INVALID_OUTPUT));

  auto library = request_steps::resolve_library(state, wanted.library_id);
  const auto viewer = visibility::viewer_of(context);
  // A directory the caller may not see is answered as one that does not
  // exist, before the controller hears of the request or a file is read.
  // (Work for the pool is named, never a temporary in the co_await: GCC 12
  // destroys such a temporary twice.)
  const auto check_directory = [library, viewer, id = wanted.directory_id] {
    if (!visibility::is_directory_visible(*library, id, viewer))
      throw util::DomainError::invalid(std::string(NO_DIRECTORY));
    return services::create::resolve_image_directory(*library, id);
  };
  const auto destination = co_await server::run_blocking(pool, check_directory);

  const auto controller = creation_base_url(state);
  const std::string output_url =
      fmt::format("{}/create/sessions/{}/outputs/{}", controller.base_url, wanted.session_id, wanted.output_id);
  auto metadata = co_await fetch_generation_metadata(state, controller, output_url);

  auto outgoing = server::make_upstream_request(
      "GET", output_url, {{std::string(addons::manager::SIDECAR_TOKEN_HEADER), controller.token}});
  auto attempt = co_await server::send_pooled_upstream(outgoing, controller.connections,
                                                       state.outbound_client.connect_timeout, false);
  if (!attempt.exchange) throw AppError::service_unavailable(std::string(OUTPUT_UNREACHABLE));
  auto exchange = std::move(attempt.exchange);
  if (!success_status(server::upstream_head(*exchange).result_int()))
    throw AppError::bad_request(std::string(OUTPUT_UNAVAILABLE));

  const auto create_temp = [destination] { return services::create::OutputTempFile::create(destination); };
  auto download = std::make_shared<Download>(co_await server::run_blocking(pool, create_temp));
  BatchWriter writer(co_await asio::this_coro::executor, state.blocking_pool, download);
  std::exception_ptr failure;
  try {
    const auto stall_limit = state.output_download_stall_limit.load();
  co_await stream_output(*exchange, exchange, writer, stall_limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    exchange.reset();
    // The batch on its way is let finish, so that the file is gone before
    // the answer is.
    try {
      co_await writer.wait();
    } catch (...) {
      // The download already failed; that failure is the answer.
    }
    const auto remove_temp = [download] { download->temp.remove(); };
    co_await server::run_blocking(pool, remove_temp);
    std::rethrow_exception(failure);
  }
  exchange.reset();

  services::create::OutputWorkItem item{.session_id = wanted.session_id,
                                        .output_id = wanted.output_id,
                                        .library_id = wanted.library_id,
                                        .metadata = std::move(metadata),
                                        .directory_id = wanted.directory_id,
                                        .destination = destination,
                                        .sha256 = download->digest.hex(),
                                        .temp = std::move(download->temp),
                                        .library = std::move(library)};
  download.reset();
  auto place = [shared_state, item = std::move(item)]() mutable {
    return services::create::import_output_blocking(*shared_state, std::move(item));
  };
  const auto placed = co_await server::run_blocking(pool, std::move(place));
  co_return Response::text(server::http::status::ok, services::create::to_json(placed).dump(), "application/json");
}

#pragma GCC diagnostic pop

}  // namespace quillmarsh::routes::create
