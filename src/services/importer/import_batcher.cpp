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

std::size_t default_prepare_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

BulkImportOutcome stopped_outcome() { return {std::nullopt, std::string(IMPORT_STOPPED)}; }

struct Waiting {
  ImportRequest request;
  ImportBatcher::Completion completion;
};

// One directory of one library.
using LaneKey = std::pair<std::string, std::int64_t>;

struct Lane {
  std::deque<Waiting> queue;
  bool running = false;
};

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

struct ImportBatcher::Shared : std::enable_shared_from_this<ImportBatcher::Shared> {
  boost::asio::thread_pool::executor_type executor;
  Options options;
  mutable std::mutex mutex;
  std::map<LaneKey, Lane> lanes;
  bool stopped = false;
  Counters counters;

  Shared(boost::asio::thread_pool::executor_type pool_executor, Options batch_options)
      : executor(pool_executor), options(batch_options) {}

  void start(const LaneKey& key) {
    boost::asio::post(executor, [self = shared_from_this(), key] { self->run(key); });
  }

  // One batch of the lane; the next one is posted anew, so that other
  // directories' batches and other pool work get their turn in between.
  void run(const LaneKey& key) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(mutex);
      auto& lane = lanes[key];
      const std::size_t take = std::min(lane.queue.size(), options.max_batch);
      batch.reserve(take);
      for (std::size_t i = 0; i < take; ++i) {
        batch.push_back(std::move(lane.queue.front()));
        lane.queue.pop_front();
      }
    }
    std::vector<BulkImportOutcome> outcomes;
    try {
      outcomes = write(batch);
    } catch (const std::exception& error) {
      log()->error("Import batch of directory {} failed: {}", key.second, error.what());
      outcomes.assign(batch.size(), BulkImportOutcome{std::nullopt, std::string(error.what())});
    }
    complete(batch, outcomes);

    std::lock_guard lock(mutex);
    auto found = lanes.find(key);
    if (found == lanes.end()) return;
    if (!found->second.queue.empty() && !stopped) {
      start(key);
      return;
    }
    // Anything left was dropped by stop, which found the lane running.
    lanes.erase(found);
  }

  std::vector<BulkImportOutcome> write(std::vector<Waiting>& batch) {
    std::vector<BulkImportOutcome> outcomes(batch.size());
    if (batch.empty()) return outcomes;
    // The requests of a lane share library and directory; a state that is
    // gone means the program has stopped.
    auto state = batch.front().request.state.lock();
    if (!state) {
      outcomes.assign(batch.size(), stopped_outcome());
      return outcomes;
    }
    const auto& library = *batch.front().request.library;
    const std::int64_t directory_id = batch.front().request.directory_id;

    std::optional<DirectoryMediaSettings> settings;
    std::optional<std::string> settings_error;
    std::shared_ptr<const db::ProgramOwnedPaths> owned;
    std::vector<std::string> paths;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& request = batch[i].request;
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
          outcomes[i].error = settings_error;
          continue;
        }
        if (!is_supported_media_file(request.path)) continue;
        if (!(is_video_file(request.path) ? settings->show_videos : settings->show_images)) continue;
      }
      paths.push_back(request.path);
      positions.push_back(i);
    }

    if (!paths.empty()) {
      const std::size_t threads = options.prepare_threads ? options.prepare_threads : default_prepare_threads();
      const auto prepared = prepare_files(std::move(paths), directory_id, threads);
      auto written = import_prepared(*state, library, directory_id, prepared);
      for (std::size_t j = 0; j < positions.size(); ++j) outcomes[positions[j]] = std::move(written[j]);
    }

    bool completion_wanted = false;
    for (std::size_t i = 0; i < batch.size(); ++i)
      completion_wanted |= batch[i].request.queue_completion && outcomes[i].result &&
                           outcomes[i].result->status == ImportStatus::Imported;
    if (completion_wanted) {
      try {
        task_queue::enqueue_task(*state, task_queue::kTypeCompleteDirectoryImports,
                                 {{"directory_id", directory_id}, {"library_id", library.uuid()}});
      } catch (const std::exception&) {
        // The next import or rescan of the directory queues it again.
      }
    }

    std::lock_guard lock(mutex);
    ++counters.batches;
    counters.files += batch.size();
    if (completion_wanted) ++counters.completions_queued;
    return outcomes;
  }
};

ImportBatcher::ImportBatcher(std::shared_ptr<boost::asio::thread_pool> pool, Options options)
    : shared_(std::make_shared<Shared>(pool->get_executor(), options)) {
  if (shared_->options.max_batch == 0) shared_->options.max_batch = 1;
}

ImportBatcher::~ImportBatcher() { stop(); }

void ImportBatcher::submit(ImportRequest request, Completion completion) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) {
      LaneKey key{request.library ? request.library->uuid() : std::string(), request.directory_id};
      auto& lane = shared_->lanes[key];
      lane.queue.push_back({std::move(request), std::move(completion)});
      if (!lane.running) {
        lane.running = true;
        shared_->start(key);
      }
      return;
    }
  }
  completion(stopped_outcome());
}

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
