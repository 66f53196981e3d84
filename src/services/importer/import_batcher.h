// Single-file fast imports gathered into batches: the directory watcher (and
// any other caller with one file at a time) submits files, and the files of
// one directory that arrive while a batch of that directory is being written
// form the next batch, written by the bulk import (bulk_import.h) in one
// transaction with the headers read on several threads. An idle directory
// starts a batch at once, so a lone file waits for nothing; a burst of
// thousands of files costs a handful of transactions and one recount of the
// directory's counters per batch instead of one per file.
//
// Each file ends exactly as import_file(fast) would end it (outcome, message,
// `image_added` event, duplicate handling, error text). A request may ask to
// be left alone when its directory no longer admits it (the watcher's check:
// a program-owned folder, or a kind the directory does not show; the
// directory's media settings are read once per batch) and to have the
// directory's import completion queued; that task is queued once per batch
// that imported anything.
//
// The batches run on the blocking pool, one directory's in order (the next
// batch's files are read while the last one is written), different
// directories side by side; no batch ever waits for another pool task, so
// any number of queued requests cannot starve the pool.
// Completions are called on a pool thread, once per request, always: with
// the outcome, or with an error when the program stopped before the file's
// batch began (`stop`). Thread-safe.
#pragma once

#include "db/library.h"
#include "services/importer/bulk_import.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::importer {

struct ImportRequest {
  std::weak_ptr<const services::ServiceContext> state;
  db::library::LibraryHandle library;
  std::int64_t directory_id = 0;
  std::string path;
  // Skipped (neither result nor error) when the directory no longer takes the file.
  bool only_if_admitted = false;
  // Queue the directory's `complete_directory_imports` after the batch when it imported anything.
  bool queue_completion = false;
};

// The error text of a request dropped by `stop`.
inline constexpr std::string_view IMPORT_STOPPED = "Import stopped: the program is shutting down";

class ImportBatcher {
 public:
  using Completion = std::function<void(BulkImportOutcome)>;

  struct Options {
    std::size_t max_batch = 8192;
    std::size_t prepare_threads = 0;  // 0: as the rescan (half the processors, 1 to 4)
  };

  // What the batcher did so far.
  struct Counters {
    std::uint64_t batches = 0;             // batches written (prepare + one import_prepared)
    std::uint64_t files = 0;               // requests that went through a batch
    std::uint64_t completions_queued = 0;  // complete_directory_imports requests made
  };

  // The pool must outlive every batch: the program's state owns both and
  // stops this first.
  ImportBatcher(std::shared_ptr<boost::asio::thread_pool> pool, Options options);
  explicit ImportBatcher(std::shared_ptr<boost::asio::thread_pool> pool) : ImportBatcher(std::move(pool), Options{}) {}
  ~ImportBatcher();
  ImportBatcher(const ImportBatcher&) = delete;
  ImportBatcher& operator=(const ImportBatcher&) = delete;

  void submit(ImportRequest request, Completion completion);

  // Requests not yet in a batch end with IMPORT_STOPPED, as does everything
  // submitted later; batches already running finish.
  void stop();

  Counters counters() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// submit as an asynchronous operation: the handler (a coroutine's, with
// use_awaitable) resumes on its own executor with the outcome.
template <class CompletionToken>
auto async_import(ImportBatcher& batcher, ImportRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(BulkImportOutcome)>(
      [&batcher](auto handler, ImportRequest request) {
        using Handler = decltype(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        struct Waiting {
          Handler handler;
          boost::asio::executor_work_guard<decltype(executor)> work;
        };
        // std::function copies; the handler only moves.
        auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), boost::asio::make_work_guard(executor)});
        batcher.submit(std::move(request), [waiting](BulkImportOutcome outcome) {
          auto target = waiting->work.get_executor();
          boost::asio::post(target, [waiting, outcome = std::move(outcome)]() mutable {
            std::move(waiting->handler)(std::move(outcome));
            waiting->work.reset();
          });
        });
      },
      token, std::move(request));
}

}  // namespace quillmarsh::services::importer
