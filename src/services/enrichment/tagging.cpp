/*
 * Carries one image from a recorded path through the sidecar's prediction to stored tags.
 * run_tag_task finds a file, asks the sidecar without holding a storage lock, checks the entire
 * answer, and only then lets persist_predicted_tags write. Names and links sit in different
 * databases with no common transaction, so the names are committed first and taken back by a
 * separate cleanup if the links fail. Once the links are committed, the counters are derived data:
 * a DomainError while updating them is logged and does not undo the prediction.
 */
#include "services/enrichment/tagging.h"

#include "db/directory_db.h"
#include "server/upstream.h"
#include "services/catalog/filters.h"
#include "services/database_steps.h"
#include "services/enrichment/sidecar_answer.h"
#include "services/importer/media_kinds.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <variant>

namespace quillmarsh::services::task_queue {

using nlohmann::json;
using util::DomainError;

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

constexpr std::array<std::string_view, 5> kCategories = {"general", "character", "copyright", "artist", "meta"};

// A stage of the task that the Part of the program running it would see end
// abnormally: anything but the task's own error is reported as such.
template <class Work>
decltype(auto) blocking_stage(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const DomainError&) {
    // Rethrown as it is, so that a NotFound from the path lookup or the image check keeps its kind
    // and text instead of becoming an internal error.
    throw;
  } catch (const std::exception& error) {
    throw DomainError::internal(fmt::format("Task join error: {}", error.what()));
  }
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool metadata_readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// --- The sidecar's answer ----------------------------------------------------

std::string content_type_of(const server::http::response_header<>& head) {
  // An absent header reads as an empty value, which sidecar_answer_text then treats as naming no
  // charset.
  const auto value = head[server::http::field::content_type];
  return std::string(value.data(), value.size());
}

// One request to the sidecar, waited for on this thread.
server::UpstreamFetchResult ask_sidecar(server::RemoteProxyRequest request, std::chrono::milliseconds timeout) {
  server::UpstreamFetchLimits limits;
  // Both limits get the same value: connecting may use up the whole allowance, but it gets no time
  // on top of it.
  limits.connect_timeout = timeout;
  limits.whole_timeout = timeout;
  limits.body_limit = kMaxTaggerAnswerBytes;
  return server::upstream_fetch_blocking(std::move(request), limits);
}

// The prediction's `tags` array from the sidecar, checked as far as the
// exchange goes.
json request_prediction(const SidecarLookup& sidecars, const std::string& path, std::int64_t directory_id,
                        std::int64_t image_id, std::chrono::milliseconds timeout) {
  // The lookup gives either access data or a status text. An empty lookup is turned into the
  // status "Stopped", so it fails through the same branch as a sidecar that is not running.
  auto found = sidecars ? sidecars(kAutoTaggerId) : std::variant<SidecarAccess, std::string>(std::string("Stopped"));
  if (const auto* status = std::get_if<std::string>(&found))
    throw DomainError::internal(fmt::format("Auto Tagger is not running for directory {}, image {} (status: {})",
                                            directory_id, image_id, *status));
  const auto& access = std::get<SidecarAccess>(found);
  std::string base_url = access.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Trailing slashes are gone by now, so that appending "/predict" gives no double slash. A base
  // URL made only of slashes is therefore refused here like an empty one.
  if (base_url.empty())
    throw DomainError::internal(
        fmt::format("Auto Tagger URL is unavailable for directory {}, image {}", directory_id, image_id));

  // A path that is not UTF-8 still names its file as closely as JSON can.
  const std::string body =
      json{{"file_path", path}, {"image_id", image_id}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto request = server::make_upstream_request(
      "POST", base_url + "/predict",
      {{"Content-Type", "application/json"}, {std::string(kSidecarTokenHeader), access.token}}, body);
  const auto unreachable = [&](std::string_view why) {
    return DomainError::internal(
        fmt::format("Failed to reach Auto Tagger for directory {}, image {}: {}", directory_id, image_id, why));
  };

  using Failure = server::UpstreamFetchResult::Failure;
  auto answer = ask_sidecar(std::move(request), timeout);
  // The order of these checks matters. A failed request and an oversized answer are settled before
  // the head is read. The status is then judged before a broken-off body, so a 500 whose body
  // broke off is still reported as a 500, while a 200 with the same trouble counts as unreachable.
  if (answer.failure == Failure::Request) throw unreachable(answer.error);
  // The size in this text is written out by hand and has to change together with
  // kMaxTaggerAnswerBytes.
  if (answer.failure == Failure::TooLarge) throw unreachable("answer exceeds 16 MiB");
  const unsigned status = answer.head->result_int();
  if (status < 200 || status > 299) {
    // An error body that broke off counts as empty.
    const std::string text =
        answer.failure == Failure::Body
            ? std::string()
            : sidecar_answer_text(answer.body, content_type_of(*answer.head), kMaxTaggerErrorChars);
    throw DomainError::internal(fmt::format("Auto Tagger returned {} {} for directory {}, image {}: {}", status,
                                            server::reason_phrase(status), directory_id, image_id, text));
  }
  if (answer.failure == Failure::Body) throw unreachable(answer.error);

  json parsed;
  try {
    parsed = json::parse(answer.body);
  } catch (const json::exception& error) {
    throw DomainError::internal(fmt::format("Failed to parse Auto Tagger response for directory {}, image {}: {}",
                                            directory_id, image_id, error.what()));
  }
  // The tests depend on their order: indexing throws on a value that is neither an object nor
  // null, and on an object without the key it would insert a null entry.
  if (!parsed.is_object() || !parsed.contains("tags") || !parsed["tags"].is_array())
    throw DomainError::internal(
        fmt::format("Auto Tagger response omitted tags for directory {}, image {}", directory_id, image_id));
  return std::move(parsed["tags"]);
}

// --- Storage -------------------------------------------------------------------

struct StoredNames {
  std::vector<std::pair<std::int64_t, double>> links;  // (tag id, confidence), in prediction order
  std::vector<std::int64_t> created;                   // ids of the rows this call added
};

// Every predicted name as a row of `tags`, committed together.
StoredNames store_tag_names(const db::library::Library& library, const std::vector<PredictedTag>& tags) {
  auto connection = connection_of(library.pool());
  return database_step([&] {
    StoredNames stored;
    // Immediate: the write lock is waited for (busy timeout) rather than
    // refused because another writer committed after this one read.
    SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
    // An existing name makes the insert do nothing, which keeps that row's category. The id is
    // therefore read back with the second statement, whether or not a row was added.
    SQLite::Statement insert(*connection, "INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)");
    SQLite::Statement select(*connection, "SELECT id FROM tags WHERE name = ?1");
    for (const auto& tag : tags) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
      // statements are reset on each round.
      insert.reset();
      insert.bind(1, tag.name);
      insert.bind(2, tag.category);
      // The count of changed rows is 1 for a new name and 0 for an ignored insert. This is what
      // separates `created`, the candidates for a later cleanup, from the tags that were there
      // before.
      const bool added = insert.exec() == 1;
      select.reset();
      select.bind(1, tag.name);
      // An insert can also be ignored for a constraint other than an existing name, and then there
      // is no row to find. Throwing here leaves the transaction uncommitted, so the names added
      // before it in this call go as well.
      if (!select.executeStep()) throw SQLite::Exception("Query returned no rows");
      const std::int64_t id = select.getColumn(0).getInt64();
      stored.links.emplace_back(id, tag.confidence);
      if (added) stored.created.push_back(id);
    }
    transaction.commit();
    return stored;
  });
}

bool image_exists(SQLite::Database& directory, std::int64_t image_id) {
  return database_step([&] {
    SQLite::Statement query(directory, "SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1)");
    query.bind(1, image_id);
    query.executeStep();
    return query.getColumn(0).getInt64() != 0;
  });
}

// Lets SQLite::Exception out unconverted; replace_automatic_image_tags, which calls it inside its
// transaction, converts the error in its own handler.
bool image_linked(SQLite::Database& directory, std::int64_t image_id) {
  SQLite::Statement query(directory, "SELECT EXISTS(SELECT 1 FROM image_tags WHERE image_id = ?1)");
  query.bind(1, image_id);
  query.executeStep();
  return query.getColumn(0).getInt64() != 0;
}

// The directory's tagged counter follows the image gaining its first link or
// losing its last, without a recount of the whole directory per task.
void follow_tagged_count(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                         const LinkChange& change) {
  // An image going from three links to one, or from a manual link to a manual and an automatic
  // one, is a tagged image before and after, so the counter stays.
  if (change.linked_before == change.linked_after) return;
  try {
    auto connection = connection_of(library.pool());
    database_step([&] {
      // The change is applied inside the UPDATE, so no value read earlier can overwrite another
      // writer's change. MAX keeps a counter that had drifted low from going negative: 0 with -1
      // stays 0.
      SQLite::Statement update(*connection,
                               "UPDATE watch_directories SET tagged_count = MAX(0, tagged_count + ?1) WHERE id = ?2");
      update.bind(1, change.linked_after ? 1 : -1);
      update.bind(2, directory_id);
      update.exec();
    });
  } catch (const DomainError& error) {
    // The image's links are already committed at this point, so the error is logged and the task
    // goes on to the recount.
    logger()->error("[TaskQueue] Failed to update the tagged count after tagging directory #{} image #{}: {}",
                    directory_id, image_id, error.text());
  }
}

}  // namespace

TagStorageLock& tag_persistence_lock() {
  // A local static is built once, on the first call, even when threads race for it. All callers
  // thus share one mutex and one broken state.
  static TagStorageLock lock("Tag persistence lock was poisoned");
  return lock;
}

TagStorageLock& tag_count_refresh_lock() {
  static TagStorageLock lock("Tag count refresh lock was poisoned");
  return lock;
}

std::string find_available_image_path(const db::library::Library& library, std::int64_t directory_id,
                                      std::int64_t image_id) {
  auto connection = connection_of(directory_pool(library, directory_id));
  const auto paths = database_step([&] {
    // COALESCE matters for rows without a status: NULL != 'drive_offline' is NULL in SQL, which
    // would drop them from the result.
    SQLite::Statement query(*connection,
                            "SELECT original_path FROM image_files\n"
                            "             WHERE image_id = ?1 AND file_exists = 1\n"
                            "               AND curation_discarded_at IS NULL\n"
                            "               AND COALESCE(file_status, '') != 'drive_offline'\n"
                            "             ORDER BY id");
    query.bind(1, image_id);
    std::vector<std::string> found;
    while (query.executeStep()) found.push_back(query.getColumn(0).getString());
    return found;
  });
  // The file_exists column records an earlier finding, so each path is tested again on disk. This
  // runs after the query has ended, so no statement stays open while a slow drive answers.
  for (const auto& path : paths)
    if (is_regular_file(path)) return path;
  throw DomainError::not_found(fmt::format("No available file for image {} in directory {}", image_id, directory_id));
}

std::vector<PredictedTag> parse_predicted_tags(const json& elements) {
  // Keyed by the normalised name, which both merges duplicates and gives the result its order.
  std::map<std::string, PredictedTag> merged;
  for (const auto& element : elements) {
    const auto name_field = element.is_object() ? element.find("name") : element.end();
    if (!element.is_object() || name_field == element.end() || !name_field->is_string())
      throw DomainError::internal("Auto Tagger returned a tag without a name");
    const auto trimmed = util::trim_unicode_whitespace(name_field->get_ref<const std::string&>());
    if (trimmed.empty()) throw DomainError::internal("Auto Tagger returned a tag without a name");
    std::string name = catalog::normalize_tag_name(trimmed);

    const auto confidence_field = element.find("confidence");
    // A missing or non-numeric confidence keeps -1 and so fails the range check below, with the
    // same message as a number out of range.
    double confidence = -1;
    if (confidence_field != element.end() && confidence_field->is_number())
      confidence = confidence_field->get<double>();
    // The isfinite test is needed for NaN, for which both comparisons are false.
    if (!std::isfinite(confidence) || confidence < 0 || confidence > 1)
      throw DomainError::internal(fmt::format("Auto Tagger returned invalid confidence for tag '{}'", name));
    if (confidence == 0) confidence = 0;  // -0.0 is stored as 0

    // A category that is missing or not a string falls back to "general", but a string has to
    // match one of kCategories exactly: "Artist" rejects the whole prediction.
    std::string category = "general";
    const auto category_field = element.find("category");
    if (category_field != element.end() && category_field->is_string()) {
      category = category_field->get<std::string>();
      if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
        throw DomainError::internal(
            fmt::format("Auto Tagger returned invalid category '{}' for tag '{}'", category, name));
    }

    // For one name with confidences 0.4, 0.9 and 0.9, the first is inserted, the second replaces
    // it, and the third is not greater and is dropped. The category moves with the confidence, so
    // the stored pair comes from one element.
    auto [at, inserted] = merged.try_emplace(name, PredictedTag{name, category, confidence});
    if (!inserted && confidence > at->second.confidence) at->second = PredictedTag{name, category, confidence};
  }
  std::vector<PredictedTag> tags;
  tags.reserve(merged.size());
  for (auto& [name, tag] : merged) tags.push_back(std::move(tag));
  return tags;
}

LinkChange replace_automatic_image_tags(SQLite::Database& directory, std::int64_t image_id,
                                        std::set<std::int64_t>& touched,
                                        const std::vector<std::pair<std::int64_t, double>>& links) {
  try {
    LinkChange change;
    // Immediate, so that the read of the old links and the writes are one
    // snapshot even while other writers (imports, manual tagging) commit.
    SQLite::Transaction transaction(directory, SQLite::TransactionBehavior::IMMEDIATE);
    // Counts manual links too, because the directory's counter is about images with any tag. It
    // has to be read before the delete.
    change.linked_before = image_linked(directory, image_id);
    {
      // The old tag ids are collected before their links go, since a tag that loses its link needs
      // a recount as much as one that gains it. The block ends the reading statement before the
      // rows it walks are deleted.
      SQLite::Statement old_links(directory, "SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0");
      old_links.bind(1, image_id);
      while (old_links.executeStep()) touched.insert(old_links.getColumn(0).getInt64());
    }
    SQLite::Statement remove(directory, "DELETE FROM image_tags WHERE image_id = ?1 AND is_manual = 0");
    remove.bind(1, image_id);
    remove.exec();
    // The manual links survived the delete above. When the prediction names such a tag again, the
    // insert is ignored, so the link keeps is_manual and its own confidence.
    SQLite::Statement insert(directory,
                             "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n"
                             "                 VALUES (?1, ?2, ?3, 0)");
    for (const auto& [tag_id, confidence] : links) {
      insert.reset();
      insert.bind(1, image_id);
      insert.bind(2, tag_id);
      insert.bind(3, confidence);
      insert.exec();
    }
    // Read inside the transaction, so it sees the delete and the inserts before they are
    // committed. It is false when the prediction was empty and the image has no manual link.
    change.linked_after = image_linked(directory, image_id);
    transaction.commit();
    return change;
  } catch (const SQLite::Exception& error) {
    // The transaction's end rolled back whatever was written.
    throw DomainError::from_sqlite(error);
  }
}

void remove_orphaned_new_tags(const db::library::Library& library, const std::vector<std::int64_t>& tag_ids) {
  for (const auto tag_id : tag_ids) {
    // Stays false when no directory database holds a link, and one link found anywhere is enough
    // to end the search for this tag.
    bool in_use = false;
    for (const auto directory_id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
      std::optional<db::DbPool::Connection> connection;
      try {
        connection.emplace(library.directory_dbs().get_pool(directory_id).get());
      } catch (const std::exception&) {
        continue;
      }
      in_use = database_step([&] {
        SQLite::Statement count(**connection, "SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1");
        count.bind(1, tag_id);
        count.executeStep();
        return count.getColumn(0).getInt64() > 0;
      });
      if (in_use) break;
    }
    if (in_use) continue;
    auto connection = connection_of(library.pool());
    database_step([&] {
      // The conditions are part of the DELETE itself, so they are tested at the moment of removal.
      // A tag with a nonzero count, or with a link in the library's own image_tags table, stays.
      SQLite::Statement remove(*connection,
                               "DELETE FROM tags\n"
                               "                 WHERE id = ?1 AND post_count = 0\n"
                               "                   AND NOT EXISTS (SELECT 1 FROM image_tags WHERE tag_id = ?1)");
      remove.bind(1, tag_id);
      remove.exec();
    });
  }
}

void refresh_tag_post_counts(const db::library::Library& library, const std::set<std::int64_t>& tag_ids) {
  if (tag_ids.empty()) return;
  tag_count_refresh_lock().hold([&] {
    // A std::set is in ascending order already.
    std::map<std::int64_t, std::int64_t> counts;
    // Each id starts at zero because GROUP BY returns no row for a tag without links. Without
    // this, a tag that lost its last link would keep its old count. For tags 3 and 7, with two
    // links to 3 in one directory and one in another, the result is 3 for tag 3 and 0 for tag 7.
    for (const auto id : tag_ids) counts.emplace(id, 0);
    std::string placeholders;
    // Three ids give "?, ?, ?". The text depends only on how many ids there are, so a kept
    // statement serves any set of the same size.
    for (std::size_t i = 0; i < tag_ids.size(); ++i) placeholders += i ? ", ?" : "?";
    const std::string sql = fmt::format(
        "SELECT tag_id, COUNT(*) FROM image_tags\n         WHERE tag_id IN ({}) GROUP BY tag_id", placeholders);

    for (const auto directory_id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
      std::optional<db::DbPool> pool;
      // Getting the pool, getting a connection and preparing the query can each fail for one
      // directory. Each has its own skip, so that one bad database does not stop the count over
      // the others.
      try {
        pool.emplace(library.directory_dbs().get_pool(directory_id));
      } catch (const std::exception&) {
        logger()->warn("[TaskQueue] Skipping unavailable directory #{} during tag count refresh", directory_id);
        continue;
      }
      std::optional<db::DbPool::Connection> connection;
      try {
        connection.emplace(pool->get());
      } catch (const std::exception&) {
        logger()->warn("[TaskQueue] Skipping unreadable directory #{} during tag count refresh", directory_id);
        continue;
      }
      // Kept with the connection: every task recounts over every directory
      // database, and parsing the query again each time costs as much as
      // running it.
      std::optional<db::CachedStatement> query;
      try {
        query.emplace(connection->statement(sql));
      } catch (const SQLite::Exception& error) {
        logger()->warn("[TaskQueue] Skipping directory #{} during tag count refresh: {}", directory_id,
                       error.what());
        continue;
      }
      // Reading the rows is outside the skips above. An error halfway would leave part of this
      // directory's numbers in `counts`, so it ends the recount before anything is written.
      database_step([&] {
        int position = 1;
        for (const auto id : tag_ids) query->bind(position++, id);
        while (query->step()) counts[query->getColumn(0).getInt64()] += query->getColumn(1).getInt64();
      });
    }

    auto connection = connection_of(library.pool());
    database_step([&] {
      // The counts are written only after all directories were read, and in one transaction, so
      // readers see them change together.
      SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
      SQLite::Statement update(*connection, "UPDATE tags SET post_count = ?1 WHERE id = ?2");
      for (const auto& [id, count] : counts) {
        update.reset();
        update.bind(1, count);
        update.bind(2, id);
        update.exec();
      }
      transaction.commit();
    });
  });
}

void persist_predicted_tags(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                            const std::vector<PredictedTag>& tags) {
  // The lock covers names, links and cleanup in one go. Another prediction in this process
  // therefore cannot start using a tag created here just before the cleanup removes it.
  tag_persistence_lock().hold([&] {
    // Held from the existence check to the end of the replacement.
    std::optional<db::DbPool::Connection> directory(connection_of(directory_pool(library, directory_id)));
    // Checked before any name is stored, so that a task for a deleted image leaves no unused tags
    // behind.
    if (!image_exists(**directory, image_id))
      throw DomainError::not_found(fmt::format("Image {} was not found in directory {}", image_id, directory_id));

    const auto stored = store_tag_names(library, tags);
    std::set<std::int64_t> touched;
    // Starts with the predicted tags; the replacement adds those the image had before. With old
    // links to 1 and 2 and a prediction of 2 and 3, `touched` ends as 1, 2 and 3.
    for (const auto& link : stored.links) touched.insert(link.first);

    LinkChange change;
    try {
      change = replace_automatic_image_tags(**directory, image_id, touched, stored.links);
    } catch (const DomainError&) {
      // Given back first because the cleanup asks for a connection to each directory database,
      // this one included. Holding one while waiting for another from the same pool could block.
      directory.reset();
      try {
        remove_orphaned_new_tags(library, stored.created);
      } catch (const DomainError& cleanup) {
        // A failed cleanup is only logged, so that it does not replace the error that caused it.
        logger()->error("[TaskQueue] Failed to clean up tags after prediction rollback: {}", cleanup.text());
      }
      // The inner handler has ended, so this rethrows the failure of the link replacement and not
      // that of the cleanup.
      throw;
    }
    // Released for the same reason as in the failure path: the recount opens this directory's
    // database again.
    directory.reset();

    follow_tagged_count(library, directory_id, image_id, change);
    // Only a DomainError is absorbed here. Anything else leaves through both locks when it comes
    // from the recount, and breaks them.
    try {
      refresh_tag_post_counts(library, touched);
    } catch (const DomainError& error) {
      logger()->error("[TaskQueue] Failed to refresh tag post counts after tagging directory #{} image #{}: {}",
                      directory_id, image_id, error.text());
    }
  });
}

void run_tag_task(const SidecarLookup& sidecars, const db::library::Library& library,
                  const task_queue::TagRequest& request, const TagTaskOptions& options) {
  const auto directory_id = request.directory_id;
  const auto image_id = request.image_id;
  const auto path = blocking_stage([&] { return find_available_image_path(library, directory_id, image_id); });
  // The file may have vanished since the lookup found it; this gives a message with the path
  // instead of a failure from the sidecar.
  if (!metadata_readable(path))
    throw DomainError::not_found(
        fmt::format("Tag task file is missing for directory {}, image {}: {}", directory_id, image_id, path));
  // The tagger has nothing to say about videos.
  if (importer::is_video_file(path)) return;

  // The wait for the sidecar happens before the persistence lock is taken, so a slow answer does
  // not hold up other tasks that are ready to store theirs.
  const auto elements = request_prediction(sidecars, path, directory_id, image_id, options.request_timeout);
  const auto tags = parse_predicted_tags(elements);
  blocking_stage([&] { persist_predicted_tags(library, directory_id, image_id, tags); });
  logger()->info("[TaskQueue] Tagged directory #{} image #{} with {} automatic tags", directory_id, image_id,
                 elements.size());
}

std::function<void(const task_queue::TaskRun&, const task_queue::TagRequest&)> make_tag_task_body(
    SidecarLookup sidecars, TagTaskOptions options) {
  // The body owns its lookup and options, so it can be kept and run after this function has
  // returned. The library comes with each run, and `run.library` must not be null.
  return [sidecars = std::move(sidecars), options](const task_queue::TaskRun& run,
                                                   const task_queue::TagRequest& request) {
    run_tag_task(sidecars, *run.library, request, options);
  };
}

}  // namespace quillmarsh::services::task_queue
