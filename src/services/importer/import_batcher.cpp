/*
 * Gathers single-file import requests into one lane per library and directory and runs each lane's
 * batches through two pool tasks: prepare, which takes requests off the queue and reads their
 * files, and write, which imports them and calls the completions. A submit and the end of each
 * stage start whatever the lane can do next. Lanes, flags and counters share one mutex, which is
 * never held while files are read, rows written or completions called. Stopping answers the queued
 * requests and lets batches already taken finish.
 */
#include "services/importer/import_batcher.h"

#include "services/context.h"
#include "services/importer/media_kinds.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillmarsh::services::importer {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::importer"); }

// hardware_concurrency may return 0 when the count is unknown, which the lower bound turns into 1
// thread; 6 processors give 3 and 16 give 4.
std::size_t default_prepare_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

BulkImportOutcome stopped_outcome() { return {std::nullopt, std::string(IMPORT_STOPPED)}; }

struct Waiting {
  ImportRequest request;
  ImportBatcher::Completion completion;
};

// A batch whose files have been read: what the write needs.
struct Prepared {
  // outcomes has one entry per request, and positions one per entry of files, in the same order.
  // With four requests of which the second is left alone, positions is {0, 2, 3}, and the result
  // for files[1] belongs to request 2.
  std::vector<Waiting> requests;
  std::vector<BulkImportOutcome> outcomes;  // decided already (left alone, failed settings)
  std::vector<std::size_t> positions;       // of the prepared files among the requests
  PreparedBatch files;
};

// One directory of one library.
using LaneKey = std::pair<std::string, std::int64_t>;

// A lane reads the next batch's files while the last one is written: at most
// one batch in each stage and one read batch waiting, written in order.
struct Lane {
  std::deque<Waiting> queue;
  std::deque<Prepared> ready;
  // Each flag is set when the stage's task is posted, not when it starts, so idle() stays false as
  // long as a task will still look the lane up.
  bool preparing = false;
  bool writing = false;
  bool idle() const { return queue.empty() && ready.empty() && !preparing && !writing; }
};

// An exception from one completion is logged and the loop goes on, so the other requests of the
// batch still get their outcome.
void complete(std::vector<Waiting>& batch, std::vector<BulkImportOutcome>& outcomes) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      batch[i].completion(std::move(outcomes[i]));
    } catch (const std::exception& error) {
      log()->error("Import completion failed for {}: {}", batch[i].request.path, error.what());
    }
  }
}

}  // namespace

// Posted tasks hold a shared_ptr to this, so it outlives the batcher when the destructor returns
// while a batch is still running.
struct ImportBatcher::Shared : std::enable_shared_from_this<ImportBatcher::Shared> {
  boost::asio::thread_pool::executor_type executor;
  Options options;
  mutable std::mutex mutex;
  std::map<LaneKey, Lane> lanes;
  bool stopped = false;
  Counters counters;

  Shared(boost::asio::thread_pool::executor_type pool_executor, Options batch_options)
      : executor(pool_executor), options(batch_options) {}

  // Starts what the lane can start now; each stage is a pool task of its
  // own that never waits for the other. Called with the mutex held.
  void advance(const LaneKey& key, Lane& lane) {
    // Writing does not look at stopped: a batch already read is still written. post never runs the
    // task inside this call, so the held mutex is not locked twice.
    if (!lane.writing && !lane.ready.empty()) {
      lane.writing = true;
      boost::asio::post(executor, [self = shared_from_this(), key] { self->write(key); });
    }
    // A read batch still waiting holds back the next read, which bounds how much prepared data a
    // lane keeps in memory.
    if (!lane.preparing && lane.ready.empty() && !lane.queue.empty() && !stopped) {
      lane.preparing = true;
      boost::asio::post(executor, [self = shared_from_this(), key] { self->prepare(key); });
    }
  }

  void finish_stage(const LaneKey& key) {
    auto found = lanes.find(key);
    if (found == lanes.end()) return;
    advance(key, found->second);
    if (found->second.idle()) lanes.erase(found);
  }

  void prepare(const LaneKey& key) {
    Prepared batch;
    {
      std::lock_guard lock(mutex);
      auto& lane = lanes[key];
      // stop may have emptied the queue after this task was posted; take is then 0 and the empty
      // batch is dropped below instead of reaching ready.
      const std::size_t take = std::min(lane.queue.size(), options.max_batch);
      batch.requests.reserve(take);
      for (std::size_t i = 0; i < take; ++i) {
        batch.requests.push_back(std::move(lane.queue.front()));
        lane.queue.pop_front();
      }
    }
    try {
      read_files(batch);
    } catch (const std::exception& error) {
      log()->error("Import batch of directory {} failed: {}", key.second, error.what());
      // The failed batch still goes on to write, with no files to import, so its completions are
      // called there with this error.
      batch.outcomes.assign(batch.requests.size(), BulkImportOutcome{std::nullopt, std::string(error.what())});
      batch.positions.clear();
      batch.files.clear();
    }
    std::lock_guard lock(mutex);
    auto& lane = lanes[key];
    lane.preparing = false;
    if (!batch.requests.empty()) lane.ready.push_back(std::move(batch));
    finish_stage(key);
  }

  void write(const LaneKey& key) {
    Prepared batch;
    {
      std::lock_guard lock(mutex);
      auto& lane = lanes[key];
      batch = std::move(lane.ready.front());
      lane.ready.pop_front();
    }
    try {
      write_files(batch);
    } catch (const std::exception& error) {
      log()->error("Import batch of directory {} failed: {}", key.second, error.what());
      // Requests decided while reading keep their outcome; only those meant for the import take
      // the error.
      for (const auto i : batch.positions) batch.outcomes[i] = BulkImportOutcome{std::nullopt, std::string(error.what())};
    }
    // Called without the mutex, so a completion may submit again, and before writing is cleared,
    // so the lane's next batch cannot complete ahead of this one.
    complete(batch.requests, batch.outcomes);
    std::lock_guard lock(mutex);
    lanes[key].writing = false;
    finish_stage(key);
  }

  // The checks of requests that asked for them (the media settings read once
  // for the batch), then the files' hashes and headers on several threads.
  void read_files(Prepared& batch) {
    auto& requests = batch.requests;
    batch.outcomes.assign(requests.size(), BulkImportOutcome{});
    if (requests.empty()) return;
    // The requests of a lane share library and directory; a state that is
    // gone means the program has stopped.
    auto state = requests.front().request.state.lock();
    if (!state) {
      batch.outcomes.assign(requests.size(), stopped_outcome());
      return;
    }
    const auto& library = *requests.front().request.library;
    const std::int64_t directory_id = requests.front().request.directory_id;

    // Both stay empty until the first request that needs them. A failed read is remembered too, so
    // the settings are asked for at most once and each later request that needs them gets the same
    // error.
    std::optional<DirectoryMediaSettings> settings;
    std::optional<std::string> settings_error;
    std::shared_ptr<const db::ProgramOwnedPaths> owned;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& request = requests[i].request;
      if (request.only_if_admitted) {
        // A link swapped since the event could lead into the program's own folders now.
        if (!owned) owned = state->libraries.program_owned();
        if (owned->owns(request.path)) continue;
        if (!settings && !settings_error) {
          try {
            settings = directory_media_settings(library, directory_id);
          } catch (const std::exception& error) {
            settings_error = error.what();
          }
        }
        if (settings_error) {
          batch.outcomes[i].error = settings_error;
          continue;
        }
        if (!is_supported_media_file(request.path)) continue;
        if (!(is_video_file(request.path) ? settings->show_videos : settings->show_images)) continue;
      }
      paths.push_back(request.path);
      batch.positions.push_back(i);
    }
    if (paths.empty()) return;
    const std::size_t threads = options.prepare_threads ? options.prepare_threads : default_prepare_threads();
    batch.files = prepare_files(std::move(paths), directory_id, threads);
  }

  // One transaction for the read files, then the completion task once.
  void write_files(Prepared& batch) {
    auto& requests = batch.requests;
    if (requests.empty()) return;
    std::shared_ptr<const services::ServiceContext> state;
    if (!batch.files.empty()) {
      state = requests.front().request.state.lock();
      if (!state) {
        for (const auto i : batch.positions) batch.outcomes[i] = stopped_outcome();
        return;
      }
      const auto& library = *requests.front().request.library;
      const std::int64_t directory_id = requests.front().request.directory_id;
      auto written = import_prepared(*state, library, directory_id, batch.files);
      for (std::size_t j = 0; j < batch.positions.size(); ++j) batch.outcomes[batch.positions[j]] = std::move(written[j]);
    }

    bool completion_wanted = false;
    for (std::size_t i = 0; i < requests.size(); ++i)
      completion_wanted |= requests[i].request.queue_completion && batch.outcomes[i].result &&
                           batch.outcomes[i].result->status == ImportStatus::Imported;
    if (completion_wanted) {
      const auto& library = *requests.front().request.library;
      try {
        task_queue::enqueue_task(*state, task_queue::kTypeCompleteDirectoryImports,
                                 {{"directory_id", requests.front().request.directory_id}, {"library_id", library.uuid()}});
      } catch (const std::exception&) {
        // The next import or rescan of the directory queues it again.
      }
    }

    std::lock_guard lock(mutex);
    // Counted before the completions run, so one that reads the counters sees its own batch; files
    // includes requests that were left alone.
    ++counters.batches;
    counters.files += requests.size();
    if (completion_wanted) ++counters.completions_queued;
  }
};

ImportBatcher::ImportBatcher(std::shared_ptr<boost::asio::thread_pool> pool, Options options)
    : shared_(std::make_shared<Shared>(pool->get_executor(), options)) {
  // A max_batch of 0 would take nothing from the queue, and prepare would be posted again without
  // end.
  if (shared_->options.max_batch == 0) shared_->options.max_batch = 1;
}

ImportBatcher::~ImportBatcher() { stop(); }

// The key is built before the request is moved from. After stop, the completion runs on the
// caller's thread before this returns, outside the mutex.
void ImportBatcher::submit(ImportRequest request, Completion completion) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) {
      LaneKey key{request.library ? request.library->uuid() : std::string(), request.directory_id};
      auto& lane = shared_->lanes[key];
      lane.queue.push_back({std::move(request), std::move(completion)});
      shared_->advance(key, lane);
      return;
    }
  }
  completion(stopped_outcome());
}

// Sets the flag and empties the queues under one lock, so a request is either dropped here,
// refused by submit or already in a batch. A second call finds nothing to drop, so the destructor
// can follow an explicit stop.
void ImportBatcher::stop() {
  std::vector<Waiting> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    for (auto& [key, lane] : shared_->lanes) {
      for (auto& waiting : lane.queue) dropped.push_back(std::move(waiting));
      lane.queue.clear();
    }
  }
  std::vector<BulkImportOutcome> outcomes(dropped.size(), stopped_outcome());
  complete(dropped, outcomes);
}

ImportBatcher::Counters ImportBatcher::counters() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters;
}

}  // namespace quillmarsh::services::importer
