// What the music media and facets tests share: the real server with a
// library whose watched directories are real folders, tagged audio made by
// ffmpeg once per test program and copied into them, the real importer, and
// the callers of the visibility rule (this machine with family mode
// unlocked or locked, a local-network peer with a token).
#pragma once

#include "server/middleware/access_control.h"
#include "services/importer/music.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test::music {

namespace fs = std::filesystem;
using Tags = std::vector<std::pair<std::string, std::string>>;

// A tagged audio file made once per test program under `name` (ffmpeg is
// slow under load) and copied to `to`.
inline void copy_tagged_audio(const std::string& name, const Tags& tags, bool with_cover, const fs::path& to) {
  static TempDir made;
  static std::mutex guard;
  const fs::path source = made / name;
  {
    std::lock_guard lock(guard);
    if (!fs::exists(source)) {
      fs::path cover;
      if (with_cover) {
        cover = made / (name + ".cover.png");
        write_picture(cover, 24, 24, {200, 40, 40}, ".png");
      }
      write_tagged_audio(made / ("partial-" + name), 0.3, tags, cover);
      fs::rename(made / ("partial-" + name), source);
    }
  }
  fs::create_directories(to.parent_path());
  fs::copy_file(source, to, fs::copy_options::overwrite_existing);
}

// Who asks: a peer (none: this machine) with a writing token, and whether
// family mode is locked meanwhile.
struct Caller {
  std::string name;
  std::optional<std::string> peer;
  bool family_locked = false;
};

inline const Caller HOST{"host", std::nullopt, false};
inline const Caller HOST_LOCKED{"host, family mode locked", std::nullopt, true};
inline const Caller LAN{"local network", "192.168.1.20", false};

// Directory settings for visibility: seen by everyone, or hidden from the
// local network and from family mode.
struct Shown {
  bool lan_visible = true;
  bool family_safe = true;
};
inline const Shown VISIBLE{true, true};
inline const Shown HIDDEN{false, false};

class MusicServer {
 public:
  db::library::Library& library() { return *server_.state().libraries.primary(); }
  const std::string& uuid() { return library().uuid(); }
  void exec(const std::string& sql) { library().pool().get()->exec(sql); }
  std::string value(const std::string& sql) {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }

  // A watched directory over a new folder; `name` none leaves the name NULL.
  fs::path add_directory(std::int64_t id, const std::optional<std::string>& name, Shown shown = VISIBLE) {
    const fs::path folder = media_ / ("folder" + std::to_string(id));
    fs::create_directories(folder);
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (id, path, name, lan_visible, family_safe) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, id);
    insert.bind(2, folder.string());
    if (name) insert.bind(3, *name);
    insert.bind(4, shown.lan_visible ? 1 : 0);
    insert.bind(5, shown.family_safe ? 1 : 0);
    insert.exec();
    return folder;
  }

  // Copies the made file into the folder, imports it and answers its track id.
  std::int64_t add_track(std::int64_t directory_id, const fs::path& path, const std::string& made_as,
                         const Tags& tags, bool with_cover = false) {
    copy_tagged_audio(made_as, tags, with_cover, path);
    services::importer::import_music_track(library(), directory_id, path, false);
    return track_id(path);
  }
  std::int64_t track_id(const fs::path& path) {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, "SELECT id FROM music_tracks WHERE path = ?1");
    query.bind(1, path.string());
    if (!query.executeStep()) {
      ADD_FAILURE() << "no track for " << path;
      return 0;
    }
    return query.getColumn(0).getInt64();
  }

  // A token of a local-network account that may write, or only read.
  std::string token(bool can_write = true) {
    const std::int64_t user = can_write ? 30 : 31;
    exec(fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                     "VALUES ({0}, 'lan{0}', 'x', 'local_network', {1})",
                     user, can_write ? 1 : 0));
    server::middleware::access_control::Claims claims{user,        "lan" + std::to_string(user),
                                                      "local_network", can_write,
                                                      std::time(nullptr) + 3600, std::nullopt,
                                                      std::nullopt, std::nullopt};
    return server::middleware::access_control::encode_claims(claims, server_.state().jwt_secret);
  }

  HttpResponse call(const Caller& caller, const std::string& method, const std::string& target, Headers headers = {},
                    std::string body = {}) {
    server_.state().family_mode_locked = caller.family_locked;
    if (caller.peer) headers["Authorization"] = "Bearer " + token();
    return server_.request(method, target, std::move(headers), std::move(body), caller.peer);
  }
  HttpResponse get(const std::string& target, Headers headers = {}) {
    return call(HOST, "GET", target, std::move(headers));
  }

  std::string track_target(std::int64_t id, const std::string& leaf, const std::string& query = {}) {
    return fmt::format("/api/music/tracks/{}/{}?library_id={}{}", id, leaf, uuid(), query);
  }

 protected:
  TestServer server_;
  TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
};

}  // namespace quillmarsh::test::music
