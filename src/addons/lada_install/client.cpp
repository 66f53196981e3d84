/*
 * Sends GET requests that a caller can cancel while they wait, and uses them to load the release
 * manifest. send_cancellable runs the request on a strand of its own and waits for the response
 * head in short ticks, looking at the cancel flag between them; read_body then hands out the body
 * and reports a tick without data as timed out. One Exchange carries the state from the head phase
 * to the body phase, and destroying the LadaResponse stops its I/O. load_release_manifest picks a
 * local file or the download and gives the bytes to the trust check either way.
 */
#include "addons/lada_install/client.h"

#include "addons/lada_install/trust.h"
#include "server/upstream.h"
#include "server/upstream_download.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace quillmarsh::addons::lada_install {

// Holds only the options. Each send makes its own Exchange, so requests through one client share
// no state here.
class LadaDownloadClient {
 public:
  explicit LadaDownloadClient(DownloadClientOptions options) : options(options) {}
  const DownloadClientOptions options;
};

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// Makes a wait return its error code instead of throwing it. A cancelled timer and an expired one
// therefore both simply resume, and the waiter looks at the state to see what happened.
constexpr auto on_strand = asio::as_tuple(asio::use_awaitable);

// An address that does not parse counts as not HTTPS.
bool has_https_scheme(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https;
}

// How the head phase of one request ended.
struct HeadOutcome {
  // Also set for a redirect that was not followed: it then holds the redirect's own response,
  // while final_url is the address that was not visited.
  std::shared_ptr<server::UpstreamExchange> exchange;
  std::string final_url;
  std::string error;  // the client's text, when there is no exchange
};

// One request's shared state. The waits (head, body reads), the coroutine
// that follows the redirects and the one that reads the body ahead all run
// on `strand`, so the state needs no lock, and a wait that ends on its tick
// leaves whatever arrives meanwhile in `ready` for the next read.
struct Exchange {
  explicit Exchange(Strand on) : strand(on), wake(on), room(on) {}
  Strand strand;
  // A waiter's tick; cancelled as soon as something it waits for arrives.
  asio::steady_timer wake;
  // The reader's wait until its piece was taken.
  asio::steady_timer room;
  // Ends the I/O of whichever coroutine works for the exchange: its
  // connection is closed.
  asio::cancellation_signal stop;
  bool abandoned = false;
  // A fixed point in time for the whole request: the redirects, the head and the body all draw on
  // it.
  Clock::time_point deadline;

  std::optional<HeadOutcome> head;

  std::shared_ptr<server::UpstreamExchange> upstream;
  // Set on the first read and not cleared, so read_ahead is started at most once for an exchange.
  bool reading = false;
  std::optional<std::string> ready;  // read ahead, not yet handed out
  bool ended = false;
  std::optional<std::string> error;
  std::string piece;  // being handed out
  std::size_t offset = 0;
};

// On the strand: nothing more is waited for, and the connection goes.
void abandon_now(Exchange& state) {
  // The flag comes first, so a coroutine woken by the signal or the timers below finds it set and
  // ends quietly instead of recording an error.
  state.abandoned = true;
  state.stop.emit(asio::cancellation_type::all);
  state.room.cancel();
  state.wake.cancel();
  state.upstream.reset();
}

// Can be called off the strand. The captured pointer keeps the state alive until the strand has
// run the call, even when the LadaResponse is already gone.
void abandon(const std::shared_ptr<Exchange>& state) {
  asio::dispatch(state->strand, [state] { abandon_now(*state); });
}

// Sends the request and follows redirects by hand; a redirect to an
// address that is not https:// is not followed (nothing goes out in the
// clear): its address becomes the final one, for the caller to refuse.
asio::awaitable<HeadOutcome> follow(std::shared_ptr<Exchange> state, std::string url, DownloadClientOptions options) {
  HeadOutcome outcome;
  for (unsigned redirects = 0;; ++redirects) {
    // Each hop gets only what the earlier ones left over: with a limit of 60 seconds and 20 used,
    // the next request has 40.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state->deadline - Clock::now());
    if (left.count() <= 0) {
      outcome.error = "operation timed out";
      co_return outcome;
    }
    server::RemoteProxyRequest request = server::make_upstream_request("GET", url);
    server::UpstreamAttempt attempt = co_await server::send_upstream(request, options.connect_timeout, false, left);
    if (!attempt.exchange) {
      outcome.error = std::move(attempt.error);
      co_return outcome;
    }
    const auto& head = server::upstream_head(*attempt.exchange);
    const unsigned status = head.result_int();
    const auto location = head.find(http::field::location);
    if (server::is_redirect_status(status) && location != head.end()) {
      // `redirects` counts those already followed. With max_redirects at 3 it is 0, 1 and 2 for
      // the ones followed, and a fourth redirect ends here.
      if (redirects >= options.max_redirects) {
        outcome.error = fmt::format("too many redirects (more than {})", options.max_redirects);
        co_return outcome;
      }
      // The location is resolved against the address that sent it, so `url` has to move on with
      // every hop.
      auto next = server::resolve_redirect_location(url, std::string_view(location->value().data(), location->value().size()));
      if (!next) {
        outcome.error = "redirect to an address that cannot be understood";
        co_return outcome;
      }
      url = std::move(*next);
      if (!has_https_scheme(url)) {
        outcome.exchange = std::move(attempt.exchange);
        outcome.final_url = std::move(url);
        co_return outcome;
      }
      continue;
    }
    outcome.exchange = std::move(attempt.exchange);
    outcome.final_url = std::move(url);
    co_return outcome;
  }
}

// Reads the body one piece ahead of the reads that hand it out.
asio::awaitable<void> read_ahead(std::shared_ptr<Exchange> state) {
  try {
    for (;;) {
      std::optional<std::string> piece;
      try {
        piece = co_await server::next_upstream_piece(state->upstream);
      } catch (const boost::system::system_error& e) {
        // Once the exchange is abandoned, a failed read is the expected result of the stop signal
        // and is not kept as an error.
        if (!state->abandoned) state->error = e.code().message();
        state->wake.cancel();
        co_return;
      }
      if (state->abandoned) co_return;
      if (!piece) {
        state->ended = true;
        state->wake.cancel();
        co_return;
      }
      state->ready = std::move(piece);
      state->wake.cancel();
      // Holds the reader until the piece is taken, so no more than one piece waits in `ready`
      // however slow the caller is. The timer is set never to expire in practice; it is cancelled
      // to wake the reader, which then tests both conditions again.
      while (state->ready && !state->abandoned) {
        state->room.expires_at(Clock::time_point::max());
        co_await state->room.async_wait(on_strand);
      }
      if (state->abandoned) co_return;
    }
  } catch (...) {
    // Stopped: the response was dropped.
  }
}

// A read reports one of four things: bytes handed out, the end of the body, a tick without data,
// or an error.
BodyRead body_read(std::size_t bytes, bool end, bool timed_out, std::optional<std::string> error = std::nullopt) {
  BodyRead read;
  read.bytes = bytes;
  read.end = end;
  read.timed_out = timed_out;
  read.error = std::move(error);
  return read;
}

BodyRead hand_out(Exchange& state, std::span<char> buffer) {
  // A piece larger than the buffer goes out over several reads. With 100000 bytes and a buffer of
  // 65536, the first read copies 65536 and leaves offset there; the second copies the other 34464
  // and resets the piece.
  const std::size_t count = std::min(buffer.size(), state.piece.size() - state.offset);
  std::memcpy(buffer.data(), state.piece.data() + state.offset, count);
  state.offset += count;
  if (state.offset == state.piece.size()) {
    state.piece.clear();
    state.offset = 0;
  }
  return body_read(count, false, false);
}

asio::awaitable<BodyRead> read_on_strand(std::shared_ptr<Exchange> state, std::span<char> buffer,
                                         std::chrono::milliseconds tick) {
  // The rest of a piece already taken goes out first, without waiting and before any error or end
  // is reported.
  if (state->offset < state->piece.size()) co_return hand_out(*state, buffer);
  if (state->abandoned) co_return body_read(0, false, false, std::string("the answer was abandoned"));
  // The reader starts with the first read, not with the head. By then follow has finished, so the
  // slot of `stop` is free for this coroutine.
  if (!state->reading && !state->ended && !state->error) {
    state->reading = true;
    asio::co_spawn(state->strand, read_ahead(state), asio::bind_cancellation_slot(state->stop.slot(), asio::detached));
  }
  // The test and the start of the wait run on the strand with no suspension between them, so a
  // cancel of `wake` cannot fall in the gap and be missed.
  if (!state->ready && !state->ended && !state->error) {
    state->wake.expires_after(tick);
    co_await state->wake.async_wait(on_strand);
  }
  if (state->ready) {
    state->piece = std::move(*state->ready);
    state->ready.reset();
    state->offset = 0;
    // Lets the reader fetch the next piece while this one is being handed out.
    state->room.cancel();
    // Reported as a tick without data, so that the caller reads again and does not take zero bytes
    // for the end.
    if (state->piece.empty()) co_return body_read(0, false, true);
    co_return hand_out(*state, buffer);
  }
  if (state->error) co_return body_read(0, false, false, *state->error);
  if (state->ended) co_return body_read(0, true, false);
  co_return body_read(0, false, true);
}

}  // namespace

class LadaResponse {
 public:
  LadaResponse(std::shared_ptr<Exchange> state, std::string url, unsigned status,
               std::optional<std::uint64_t> length, std::chrono::milliseconds tick)
      : state(std::move(state)), url(std::move(url)), status(status), length(length), tick(tick) {}
  ~LadaResponse() { abandon(state); }
  LadaResponse(const LadaResponse&) = delete;
  LadaResponse& operator=(const LadaResponse&) = delete;

  std::shared_ptr<Exchange> state;
  std::string url;
  unsigned status;
  std::optional<std::uint64_t> length;
  std::chrono::milliseconds tick;
};

Result<std::shared_ptr<LadaDownloadClient>> make_download_client(DownloadClientOptions options) {
  try {
    // The settings every https:// request uses: made here once so that a
    // store that cannot be set up fails the installation before it starts.
    (void)server::upstream_tls_context();
  } catch (const boost::system::system_error& e) {
    return Failure{std::string("Failed to create LADA download client: ") + e.what()};
  }
  return std::make_shared<LadaDownloadClient>(options);
}

const std::string& response_final_url(const LadaResponse& response) { return response.url; }
unsigned response_status(const LadaResponse& response) { return response.status; }
std::optional<std::uint64_t> response_declared_length(const LadaResponse& response) { return response.length; }

namespace {

asio::awaitable<Result<std::shared_ptr<LadaResponse>>> send_on_strand(std::shared_ptr<Exchange> state,
                                                                      DownloadClientOptions options, std::string url,
                                                                      std::string label,
                                                                      std::shared_ptr<const std::atomic<bool>> cancel) {
  // Set before follow is spawned, because follow measures its remaining time against it.
  state->deadline = Clock::now() + options.request_timeout;
  asio::co_spawn(state->strand, follow(state, std::move(url), options),
                 asio::bind_cancellation_slot(state->stop.slot(), [state](std::exception_ptr failure, HeadOutcome outcome) {
                   // Runs on the strand when follow ends. An exception is turned into an error
                   // text, so the waiting loop below gets a head in either case and reports the
                   // failure in the usual form.
                   if (failure) {
                     outcome = HeadOutcome{};
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome.error = e.what();
                     } catch (...) {
                       outcome.error = "unknown failure";
                     }
                   }
                   state->head = std::move(outcome);
                   state->wake.cancel();
                 }));
  for (;;) {
    if (!state->head) {
      state->wake.expires_after(options.tick);
      co_await state->wake.async_wait(on_strand);
    }
    // Tested before the cancel flag, so a head that has arrived is used even if the flag was
    // raised in the same tick.
    if (state->head) break;
    // A null `cancel` means the request cannot be cancelled from outside. Otherwise a raised flag
    // is noticed after one tick at the latest, while the head is still awaited.
    if (cancel && cancel->load()) {
      abandon_now(*state);
      co_return Failure{std::string(CANCELLED_TEXT)};
    }
  }
  HeadOutcome head = std::move(*state->head);
  state->head.reset();
  if (!head.exchange) co_return Failure{fmt::format("Failed to download {}: {}", label, head.error)};
  const unsigned status = server::upstream_head(*head.exchange).result_int();
  // Only 400 to 599 fails here. Other statuses go to the caller, among them a redirect left
  // unfollowed, which shows in the final address.
  if (status >= 400 && status <= 599)
    co_return Failure{fmt::format("Failed to download {}: HTTP status {} {} for url ({})", label, status,
                                  server::reason_phrase(status), head.final_url)};
  // The head came within the request's time; the body must come within
  // what is left of it.
  server::set_upstream_deadline(*head.exchange, state->deadline);
  const auto length = server::upstream_body_length(*head.exchange);
  state->upstream = std::move(head.exchange);
  co_return std::make_shared<LadaResponse>(state, std::move(head.final_url), status, length, options.tick);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<LadaResponse>>> send_cancellable(std::shared_ptr<LadaDownloadClient> client,
                                                                       std::string url, std::string label,
                                                                       std::shared_ptr<const std::atomic<bool>> cancel) {
  auto executor = co_await asio::this_coro::executor;
  // The strand sits on the caller's own executor. The work moves onto it for the length of the
  // call, and the caller then resumes where it was.
  auto state = std::make_shared<Exchange>(asio::make_strand(executor));
  co_return co_await asio::co_spawn(
      state->strand, send_on_strand(state, client->options, std::move(url), std::move(label), std::move(cancel)),
      asio::use_awaitable);
}

// The memory behind `buffer` must stay valid until the read completes. Reads of one response have
// to follow one another: they share the `wake` timer, and starting it again would end another
// read's wait.
asio::awaitable<BodyRead> read_body(LadaResponse& response, std::span<char> buffer) {
  co_return co_await asio::co_spawn(response.state->strand, read_on_strand(response.state, buffer, response.tick),
                                    asio::use_awaitable);
}

namespace {

constexpr std::string_view MANIFEST_LABEL = "LADA release manifest";

asio::awaitable<Result<std::string>> fetch_manifest(std::shared_ptr<LadaDownloadClient> client, std::string url,
                                                    std::shared_ptr<const std::atomic<bool>> cancel) {
  auto sent = co_await send_cancellable(std::move(client), std::move(url), std::string(MANIFEST_LABEL), cancel);
  if (auto* failure = std::get_if<Failure>(&sent)) co_return *failure;
  auto response = std::get<std::shared_ptr<LadaResponse>>(std::move(sent));
  // Tested before the body is read, so nothing from a redirect to a plain address is used.
  if (!has_https_scheme(response_final_url(*response)))
    co_return Failure{fmt::format("{} download redirected away from HTTPS", MANIFEST_LABEL)};
  const auto exceeded = Failure{fmt::format("{} exceeded its maximum size", MANIFEST_LABEL)};
  const auto declared = response_declared_length(*response);
  // The declared length allows an early refusal and keeps the reserve below within the limit. It
  // may be absent, so the running total is checked as well.
  if (declared && *declared > MAX_MANIFEST_BYTES) co_return exceeded;
  std::string bytes;
  if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Looked at before every read. As read_body returns after a tick even without data, a stalled
    // download still comes back here.
    if (cancel && cancel->load()) co_return Failure{std::string(CANCELLED_TEXT)};
    const BodyRead read = co_await read_body(*response, buffer);
    if (read.error) co_return Failure{fmt::format("Failed to read {}: {}", MANIFEST_LABEL, *read.error)};
    if (read.end) break;
    if (read.bytes == 0) continue;
    // Checked before the append, so `bytes` does not grow past the limit even for a moment;
    // exactly MAX_MANIFEST_BYTES is still accepted.
    if (bytes.size() + read.bytes > MAX_MANIFEST_BYTES) co_return exceeded;
    bytes.append(buffer.data(), read.bytes);
  }
  co_return bytes;
}

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete in this function
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<LoadedManifest>> load_release_manifest(std::shared_ptr<LadaDownloadClient> client,
                                                              std::shared_ptr<const std::atomic<bool>> cancel,
                                                              lada::LadaTrustedRelease release) {
  // A build without a release of its own never reads or asks for one.
  if (!lada::carries_release(release)) co_return Failure{std::string(NO_TRUSTED_RELEASE_TEXT)};
  auto chosen = choose_manifest_source();
  if (auto* failure = std::get_if<Failure>(&chosen)) co_return *failure;
  LadaManifestSource source = std::get<LadaManifestSource>(std::move(chosen));
  // A placeholder that one of the two branches below replaces.
  Result<std::string> bytes = Failure{};
  if (source.local_file)
    bytes = read_local_manifest(*source.local_file);
  else
    bytes = co_await fetch_manifest(client, release.manifest_url, cancel);
  if (auto* failure = std::get_if<Failure>(&bytes)) co_return *failure;
  // A local file gets no shortcut: its bytes are held against the same release as downloaded ones.
  auto trusted = trust_release_manifest(std::get<std::string>(bytes), release);
  if (auto* failure = std::get_if<Failure>(&trusted)) co_return *failure;
  // The source travels with the manifest, so the caller can tell whether a local file or the
  // download was used.
  co_return LoadedManifest{std::get<LadaReleaseManifest>(std::move(trusted)), std::move(source)};
}

#pragma GCC diagnostic pop

}  // namespace quillmarsh::addons::lada_install
