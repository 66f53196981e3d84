/*
 * Writes version 1 directory databases, and the library rows and files around them, so that a
 * migration can run against known data. create_v1 makes a file with the old schema; the plain and
 * bulk writers fill it through bind_image, insert_file and insert_tag, which derive values from
 * the image id or the tag's position, so equal input gives equal rows. source_digest reduces such
 * a database to one hash for comparison. The layout builders first add directories and tags to the
 * primary library, then write databases named after directory ids whose rows refer to those tags.
 */
#include "support/migration_fixture.h"

#include "db/library.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <openssl/evp.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace quillmarsh::test::migration_fixture {

namespace {

// Version 1 of a directory database, as the first release of per-directory
// databases wrote it: no file_extension and no curation columns in
// image_files, and the file_status index that its first migration added.
constexpr const char V1_SCHEMA[] =
    "CREATE TABLE images (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    filename TEXT NOT NULL,\n"
    "    original_filename TEXT,\n"
    "    file_hash TEXT NOT NULL UNIQUE,\n"
    "    perceptual_hash TEXT,\n"
    "    width INTEGER,\n"
    "    height INTEGER,\n"
    "    file_size INTEGER,\n"
    "    duration REAL,\n"
    "    rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),\n"
    "    prompt TEXT,\n"
    "    negative_prompt TEXT,\n"
    "    model_name TEXT,\n"
    "    sampler TEXT,\n"
    "    seed TEXT,\n"
    "    steps INTEGER,\n"
    "    cfg_scale REAL,\n"
    "    source_url TEXT,\n"
    "    num_faces INTEGER,\n"
    "    min_detected_age INTEGER,\n"
    "    max_detected_age INTEGER,\n"
    "    detected_ages TEXT,\n"
    "    age_detection_data TEXT,\n"
    "    is_favorite INTEGER NOT NULL DEFAULT 0,\n"
    "    import_source TEXT,\n"
    "    view_count INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    updated_at TEXT,\n"
    "    file_created_at TEXT,\n"
    "    file_modified_at TEXT\n"
    ");\n"
    "CREATE INDEX idx_images_file_hash ON images(file_hash);\n"
    "CREATE INDEX idx_images_rating ON images(rating);\n"
    "CREATE INDEX idx_images_is_favorite ON images(is_favorite);\n"
    "CREATE TABLE image_files (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,\n"
    "    original_path TEXT NOT NULL UNIQUE,\n"
    "    file_exists INTEGER NOT NULL DEFAULT 1,\n"
    "    file_status TEXT NOT NULL DEFAULT 'available'"
    " CHECK(file_status IN ('available','missing','drive_offline','unknown')),\n"
    "    last_verified_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX idx_image_files_image_id ON image_files(image_id);\n"
    "CREATE INDEX idx_image_files_original_path ON image_files(original_path);\n"
    "CREATE INDEX idx_image_files_file_status ON image_files(file_status);\n"
    "CREATE TABLE image_tags (\n"
    "    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,\n"
    "    tag_id INTEGER NOT NULL,\n"
    "    confidence REAL,\n"
    "    is_manual INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (image_id, tag_id)\n"
    ");\n"
    "CREATE INDEX idx_image_tags_tag_id ON image_tags(tag_id);\n"
    "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);\n"
    "INSERT INTO schema_version (version) VALUES (1);\n";

// The parameter numbers are the ones bind_image uses, so a column added or moved here has to
// change there too.
constexpr const char INSERT_IMAGE[] =
    "INSERT INTO images (id, filename, original_filename, file_hash, perceptual_hash, width, height,"
    " file_size, duration, rating, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale,"
    " source_url, num_faces, min_detected_age, max_detected_age, detected_ages, age_detection_data,"
    " is_favorite, import_source, view_count, created_at, updated_at, file_created_at, file_modified_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,"
    " ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30)";
constexpr const char INSERT_FILE[] =
    "INSERT INTO image_files (image_id, original_path, file_exists, file_status, last_verified_at, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char INSERT_TAG[] =
    "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, ?4)";

// Refuses an existing file, as the schema's plain CREATE TABLE statements need an empty database.
// The folder must exist already, since SQLite creates the file but not its parents.
std::unique_ptr<SQLite::Database> create_v1(const std::filesystem::path& file) {
  if (std::filesystem::exists(file)) throw std::runtime_error("fixture database already exists: " + file.string());
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->exec(V1_SCHEMA);
  return db;
}

template <typename T>
void bind_or_null(SQLite::Statement& statement, int index, bool null, const T& value) {
  // bind() with an index and no value sets the parameter to NULL.
  if (null) {
    statement.bind(index);
  } else {
    statement.bind(index, value);
  }
}

// The image row's 30 columns: every column filled from the id unless `nulls`,
// which leaves NULL in each nullable one.
void bind_image(SQLite::Statement& insert, const SourceImage& image) {
  // Small remainders of the id vary the values but keep them repeatable: id 100 gives width 512 +
  // 3 = 515, height 768 + 11 = 779, 30 steps and a cfg_scale of 7.0.
  const std::int64_t n = image.id;
  const bool z = image.nulls;
  insert.bind(1, n);
  // filename is NOT NULL, so an empty one falls back to the hash even when `nulls` is set.
  insert.bind(2, image.filename.empty() ? image.file_hash + ".png" : image.filename);
  bind_or_null(insert, 3, z, "original-" + std::to_string(n) + ".png");
  insert.bind(4, image.file_hash);
  bind_or_null(insert, 5, z, "p" + std::to_string(n * 7919));
  bind_or_null(insert, 6, z, static_cast<int>(512 + n % 97));
  bind_or_null(insert, 7, z, static_cast<int>(768 + n % 89));
  // Not done with bind_or_null, because its argument is evaluated before the null test and would
  // dereference an empty optional. The prompt below is handled the same way.
  if (z || !image.file_size) {
    insert.bind(8);
  } else {
    insert.bind(8, static_cast<std::int64_t>(*image.file_size));
  }
  bind_or_null(insert, 9, z, 1.5 + static_cast<double>(n % 10));
  insert.bind(10, image.rating);
  if (z || !image.prompt) {
    insert.bind(11);
  } else {
    insert.bind(11, *image.prompt);
  }
  bind_or_null(insert, 12, z, "blurry, low quality " + std::to_string(n));
  bind_or_null(insert, 13, z, std::string("model-v") + std::to_string(n % 5));
  bind_or_null(insert, 14, z, std::string("euler_a"));
  bind_or_null(insert, 15, z, std::to_string(1000003 * n));
  bind_or_null(insert, 16, z, static_cast<int>(20 + n % 30));
  bind_or_null(insert, 17, z, 7.0 + static_cast<double>(n % 4) / 2.0);
  bind_or_null(insert, 18, z, "https://example.invalid/" + std::to_string(n));
  bind_or_null(insert, 19, z, static_cast<int>(n % 3));
  bind_or_null(insert, 20, z, static_cast<int>(20 + n % 5));
  bind_or_null(insert, 21, z, static_cast<int>(30 + n % 7));
  bind_or_null(insert, 22, z, std::string("[25,31]"));
  bind_or_null(insert, 23, z, std::string("{\"faces\":[{\"age\":25},{\"age\":31}]}"));
  // The column's INTEGER affinity turns numeric text into a number but stores "yes" as text, so
  // the insert succeeds and the bad value waits for the reader.
  if (image.unreadable) {
    insert.bind(24, "yes");  // text where the copy reads a boolean
  } else {
    insert.bind(24, image.is_favorite ? 1 : 0);
  }
  bind_or_null(insert, 25, z, std::string("/imports/batch-") + std::to_string(n % 11));
  insert.bind(26, static_cast<int>(n % 13));
  // 1 + n % 9 stays within 1 to 9, so the day fits behind the literal 0: id 17 gives 2024-03-09.
  insert.bind(27, "2024-03-0" + std::to_string(1 + n % 9) + " 10:20:30");
  bind_or_null(insert, 28, z, std::string("2024-04-01 11:00:00"));
  bind_or_null(insert, 29, z, std::string("2023-12-24 08:00:00"));
  bind_or_null(insert, 30, z, std::string("2023-12-25 09:30:00"));
}

// The statement is reused: reset() makes it ready to run again but keeps old bindings, which is
// harmless as all six parameters are bound on every call. file_status follows file_exists, so the
// two columns agree.
void insert_file(SQLite::Statement& insert, std::int64_t image_id, const SourceFile& file, bool nulls) {
  insert.reset();
  insert.bind(1, static_cast<std::int64_t>(image_id));
  insert.bind(2, file.path);
  insert.bind(3, file.file_exists ? 1 : 0);
  insert.bind(4, file.file_exists ? "available" : "missing");
  bind_or_null(insert, 5, nulls, std::string("2024-05-01 12:00:00"));
  insert.bind(6, "2024-03-01 10:20:31");
  insert.exec();
}

void insert_tag(SQLite::Statement& insert, std::int64_t image_id, std::int64_t tag_id, bool nulls, std::size_t k) {
  insert.reset();
  insert.bind(1, static_cast<std::int64_t>(image_id));
  insert.bind(2, static_cast<std::int64_t>(tag_id));
  bind_or_null(insert, 3, nulls, 0.5 + static_cast<double>(k % 5) / 10.0);
  insert.bind(4, k % 3 == 0 ? 1 : 0);
  insert.exec();
}

void write_bytes(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, content);
}

std::string library_dbs_folder(app::AppState& state) {
  return state.libraries.primary()->directory_dbs().base_dir().string();
}

}  // namespace

// All rows go in one transaction, so a failing insert, such as a repeated file_hash, leaves none
// of them. The schema was committed before it, so the file itself stays, and create_v1 will refuse
// that path until it is deleted.
void write_v1_directory_db(const std::filesystem::path& file, const std::vector<SourceImage>& images) {
  auto db = create_v1(file);
  SQLite::Transaction transaction(*db);
  SQLite::Statement image_insert(*db, INSERT_IMAGE);
  SQLite::Statement file_insert(*db, INSERT_FILE);
  SQLite::Statement tag_insert(*db, INSERT_TAG);
  for (const auto& image : images) {
    image_insert.reset();
    image_insert.clearBindings();
    bind_image(image_insert, image);
    image_insert.exec();
    // File and tag rows name the image through image_id, so they follow its own insert.
    for (const auto& source_file : image.files) insert_file(file_insert, image.id, source_file, image.nulls);
    for (std::size_t k = 0; k < image.tag_ids.size(); ++k) {
      insert_tag(tag_insert, image.id, image.tag_ids[k], image.nulls, k);
    }
  }
  transaction.commit();
}

void write_bulk_v1_directory_db(const std::filesystem::path& file, const BulkOptions& options) {
  auto db = create_v1(file);
  // A fixture that can be written again from scratch needs no journal.
  db->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  SQLite::Transaction transaction(*db);
  SQLite::Statement image_insert(*db, INSERT_IMAGE);
  SQLite::Statement file_insert(*db, INSERT_FILE);
  SQLite::Statement tag_insert(*db, INSERT_TAG);
  // Turns the fraction into a spacing: 0.25 makes every 4th image shared, 0.3 rounds to every 3rd.
  // Fractions above 1 are held at every image, and 0 means none.
  const std::int64_t shared_every =
      options.shared_fraction > 0.0 ? std::max<std::int64_t>(1, std::llround(1.0 / options.shared_fraction)) : 0;
  // 1.2 leaves 0.19999999999999996, so for image 5 the product is just under 1 and floor would
  // give 0; the 1e-9 added below lifts it to 1. A value under 1 still gives one file per image.
  const double extra_files = std::max(0.0, options.files_per_image - 1.0);
  const std::string filler = "masterpiece, best quality, highly detailed, dramatic lighting, ";
  SourceImage image;
  for (std::int64_t n = 1; n <= options.count; ++n) {
    image.id = n;
    // Shared hashes leave out the prefix, so databases written with the same spacing but different
    // prefixes overlap in just these: at every 4th, image 8 is "shared-8" in both, while image 7
    // differs.
    image.file_hash = shared_every != 0 && n % shared_every == 0 ? "shared-" + std::to_string(n)
                                                                  : options.hash_prefix + std::to_string(n);
    image.filename = std::to_string(n) + ".png";
    image.is_favorite = n % 17 == 0;
    static const char* const ratings[] = {"pg", "pg13", "r", "x", "xxx"};
    // These five are the values that the rating CHECK accepts; image 1 gets pg13 and image 5 gets
    // pg.
    image.rating = ratings[n % 5];
    image.file_size = 100000 + n;
    if (options.prompt_chars > 0) {
      // The number in front makes prompts differ as long as the cut leaves it in. For image 12 at
      // 100 characters, 10 grow by the 63 of the filler to 73, then 136, and are cut to exactly
      // 100.
      std::string prompt = "image " + std::to_string(n) + ": ";
      while (prompt.size() < static_cast<std::size_t>(options.prompt_chars)) prompt += filler;
      prompt.resize(static_cast<std::size_t>(options.prompt_chars));
      image.prompt = std::move(prompt);
    } else {
      image.prompt.reset();
    }
    // No clearBindings() is needed, as bind_image sets all 30 parameters, using NULL where there
    // is no value.
    image_insert.reset();
    bind_image(image_insert, image);
    image_insert.exec();

    const std::string stem = (options.folder / std::to_string(n)).string();
    insert_file(file_insert, n, SourceFile{stem + ".png", true}, false);
    // Image n carries floor(n*x) - floor((n-1)*x) extra paths: every fifth for 1.2.
    const auto extras = static_cast<std::int64_t>(std::floor(static_cast<double>(n) * extra_files + 1e-9)) -
                        static_cast<std::int64_t>(std::floor(static_cast<double>(n - 1) * extra_files + 1e-9));
    // Extra names start at "-2", counting the plain one as the first; original_path is UNIQUE, so
    // they must differ.
    for (std::int64_t e = 0; e < extras; ++e) {
      insert_file(file_insert, n, SourceFile{stem + "-" + std::to_string(e + 2) + ".png", true}, false);
    }
    if (!options.tag_pool.empty()) {
      const auto pool = options.tag_pool.size();
      // A negative count becomes 0 before the unsigned cast. The cap at the pool size keeps the
      // positions below from repeating within an image, which the primary key (image_id, tag_id)
      // would reject if the same tag came twice.
      const auto count = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, options.tags_per_image)), pool);
      for (std::size_t k = 0; k < count; ++k) {
        // The start moves by 7 per image and wraps round: with a pool of 10 and 3 tags, image 4
        // starts at 28 % 10 = 8 and takes entries 8, 9 and 0.
        insert_tag(tag_insert, n, options.tag_pool[(static_cast<std::size_t>(n) * 7 + k) % pool], false, k);
      }
    }
  }
  transaction.commit();
}

// Hashes images, files and tags as sorted text, so neither insertion order nor image ids affect
// the result, while tag ids do. quote() also turns NULL into a word; a bare NULL would make the
// whole joined row NULL. The LEFT JOINs keep rows whose image is gone.
std::string source_digest(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  // Rows are named by their image's hash rather than by ids, and every value
  // by quote(), which keeps its storage type apart (1 against '1', NULL).
  static const char* const queries[] = {
      "SELECT 'i|' || quote(filename) || '|' || quote(original_filename) || '|' || quote(file_hash) || '|' ||"
      " quote(perceptual_hash) || '|' || quote(width) || '|' || quote(height) || '|' || quote(file_size) || '|' ||"
      " quote(duration) || '|' || quote(rating) || '|' || quote(prompt) || '|' || quote(negative_prompt) || '|' ||"
      " quote(model_name) || '|' || quote(sampler) || '|' || quote(seed) || '|' || quote(steps) || '|' ||"
      " quote(cfg_scale) || '|' || quote(source_url) || '|' || quote(num_faces) || '|' ||"
      " quote(min_detected_age) || '|' || quote(max_detected_age) || '|' || quote(detected_ages) || '|' ||"
      " quote(age_detection_data) || '|' || quote(is_favorite) || '|' || quote(import_source) || '|' ||"
      " quote(view_count) || '|' || quote(created_at) || '|' || quote(updated_at) || '|' ||"
      " quote(file_created_at) || '|' || quote(file_modified_at) AS row FROM images ORDER BY row",
      "SELECT 'f|' || quote(i.file_hash) || '|' || quote(f.original_path) || '|' || quote(f.file_exists) || '|' ||"
      " quote(f.file_status) || '|' || quote(f.last_verified_at) || '|' || quote(f.created_at) AS row"
      " FROM image_files f LEFT JOIN images i ON i.id = f.image_id ORDER BY row",
      "SELECT 't|' || quote(i.file_hash) || '|' || quote(t.tag_id) || '|' || quote(t.confidence) || '|' ||"
      " quote(t.is_manual) AS row FROM image_tags t LEFT JOIN images i ON i.id = t.image_id ORDER BY row",
  };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 is unavailable");
  }
  for (const char* sql : queries) {
    SQLite::Statement query(db, sql);
    while (query.executeStep()) {
      const std::string row = query.getColumn(0).getString();
      EVP_DigestUpdate(context.get(), row.data(), row.size());
      // The newline marks where a row ends; without it, "ab" then "c" would hash like "a" then
      // "bc".
      EVP_DigestUpdate(context.get(), "\n", 1);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 fills 32 bytes, which become 64 hex digits below, high half first.
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

// The caller picks the id because the directory's database is found by it, as in "1.db" for id 1.
// Without a name the column is NULL, and with `create_path` false the row can point to a folder
// that does not exist.
std::int64_t add_directory_row(app::AppState& state, std::int64_t id, const std::filesystem::path& path,
                               const std::optional<std::string>& name, bool create_path) {
  if (create_path) std::filesystem::create_directories(path);
  auto connection = state.libraries.primary()->pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)");
  insert.bind(1, static_cast<std::int64_t>(id));
  insert.bind(2, path.string());
  if (name) {
    insert.bind(3, *name);
  } else {
    insert.bind(3);
  }
  insert.exec();
  return id;
}

std::int64_t add_tag(app::AppState& state, const std::string& name) {
  auto connection = state.libraries.primary()->pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO tags (name) VALUES (?1)");
  insert.bind(1, name);
  insert.exec();
  // The last row id belongs to the connection, so it is read from the one that did the insert.
  return connection->getLastInsertRowid();
}

// Sets up three directories: 1 and 2 with a database each, 3 with a row but no database. The
// library rows come first, because the source rows need the tag ids that add_tag returns.
AcceptanceLayout make_acceptance_layout(app::AppState& state, const std::filesystem::path& base) {
  AcceptanceLayout layout;
  layout.base = base;
  layout.directories = library_dbs_folder(state);
  std::filesystem::create_directories(layout.directories);

  add_directory_row(state, 1, base / "a", std::string("A"));
  add_directory_row(state, 2, base / "b", std::nullopt);
  add_directory_row(state, 3, base / "c", std::nullopt);
  for (int k = 1; k <= 4; ++k) layout.tag_ids.push_back(add_tag(state, "migration tag " + std::to_string(k)));
  layout.legacy_tag_id = add_tag(state, "legacy tag");
  const auto& t = layout.tag_ids;

  auto image = [](std::int64_t id, const std::string& hash, const std::filesystem::path& path,
                  std::vector<std::int64_t> tags) {
    SourceImage row;
    row.id = id;
    row.file_hash = hash;
    row.filename = hash + ".png";
    row.files = {SourceFile{path.string(), true}};
    row.tag_ids = std::move(tags);
    row.prompt = "a prompt of " + hash;
    return row;
  };
  // Source ids restart in each database: id 1 is H1 in the first and H3 in the second. H3 is in
  // both, with different paths and tags, so images can be matched across them by hash but not by
  // id.
  std::vector<SourceImage> one = {
      image(1, AcceptanceLayout::H1, base / "a" / "h1.png", {t[0], t[1]}),
      image(2, AcceptanceLayout::H2, base / "a" / "h2.png", {t[1], t[2]}),
      image(3, AcceptanceLayout::H3, base / "a" / "h3.png", {t[2], t[3]}),
  };
  one[1].is_favorite = true;
  one[2].rating = "r";
  std::vector<SourceImage> two = {
      image(1, AcceptanceLayout::H3, base / "b" / "h3.png", {t[0], t[3]}),
      image(2, AcceptanceLayout::H4, base / "b" / "h4.png", {t[1], t[3]}),
  };
  for (const auto& rows : {&one, &two}) {
    // The content depends on the hash label, so both copies of H3 hold the same bytes. The label
    // itself is a constant and is not computed from them.
    for (const auto& row : *rows) write_bytes(row.files.front().path, "image bytes of " + row.file_hash);
  }
  for (const auto& row : one) layout.a_files.push_back(row.files.front().path);
  // The file names repeat the ids given to add_directory_row above.
  write_v1_directory_db(layout.directories / "1.db", one);
  write_v1_directory_db(layout.directories / "2.db", two);

  // The single-database image that h1 of directory 1 matches.
  const auto legacy_path = base / "legacy.png";
  write_bytes(legacy_path, "legacy image bytes");
  {
    auto connection = state.libraries.primary()->pool().get();
    SQLite::Transaction transaction(*connection);
    // This row has the hash of directory 1's first image but its own rating, prompt, favourite
    // flag and date, so a test can tell which side a value came from after the two are matched.
    SQLite::Statement insert_image(*connection,
                                   "INSERT INTO images (filename, original_filename, file_hash, rating, prompt,"
                                   " is_favorite, created_at) VALUES ('legacy.png', 'legacy.png', ?1, 'pg13',"
                                   " 'the library''s own prompt', 1, '2023-01-01 00:00:00')");
    insert_image.bind(1, AcceptanceLayout::H1);
    insert_image.exec();
    // Read at once, since the inserts that follow replace the connection's last row id. The file,
    // tag and collection cover below all refer to it.
    layout.legacy_image_id = connection->getLastInsertRowid();
    SQLite::Statement insert_file(*connection,
                                  "INSERT INTO image_files (image_id, original_path, file_exists, file_status)"
                                  " VALUES (?1, ?2, 1, 'available')");
    insert_file.bind(1, static_cast<std::int64_t>(layout.legacy_image_id));
    insert_file.bind(2, legacy_path.string());
    insert_file.exec();
    SQLite::Statement insert_tag(*connection,
                                 "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, 0.9, 1)");
    insert_tag.bind(1, static_cast<std::int64_t>(layout.legacy_image_id));
    insert_tag.bind(2, static_cast<std::int64_t>(layout.legacy_tag_id));
    insert_tag.exec();
    SQLite::Statement insert_collection(*connection,
                                        "INSERT INTO collections (name, media_type, cover_image_id, item_count)"
                                        " VALUES ('Legacy favourites', 'image', ?1, 0)");
    insert_collection.bind(1, static_cast<std::int64_t>(layout.legacy_image_id));
    insert_collection.exec();
    layout.collection_id = connection->getLastInsertRowid();
    transaction.commit();
  }

  // Entries of the folder that are no directory database.
  write_file(layout.directories / "notes.txt", "not a database\n");
  // Each name misses the "<id>.db" form in its own way: a stem that is no number, then an extra
  // extension after the id of a directory that does exist, then a log file with no 7.db beside it.
  write_file(layout.directories / "abc.db", "not a directory id\n");
  write_file(layout.directories / "3.db.bak", "an old copy\n");
  write_file(layout.directories / "7.db-wal", "a write-ahead log without its database\n");
  return layout;
}

// Extends the acceptance layout with a directory whose path is missing, one without a database,
// and four rows that each try a different kind of source data.
WideLayout make_wide_layout(app::AppState& state, const std::filesystem::path& base) {
  WideLayout layout;
  layout.acceptance = make_acceptance_layout(state, base);
  const auto& t = layout.acceptance.tag_ids;
  const auto folder = base / "d";  // never created: the directory's path is missing
  add_directory_row(state, layout.missing_path_directory, folder, std::nullopt, false);
  add_directory_row(state, layout.no_database_directory, base / "e", std::nullopt);

  std::vector<SourceImage> rows(4);
  rows[0].id = 4001;  // every column filled, a favourite, two paths
  rows[0].file_hash = "w1";
  // The second path is stored as "missing". No files are written for this directory, so even the
  // paths marked as existing are not on disk.
  rows[0].files = {SourceFile{(folder / "w1.png").string(), true}, SourceFile{(folder / "w1-copy.png").string(), false}};
  rows[0].tag_ids = {t[0], t[1], t[2]};
  rows[0].is_favorite = true;
  rows[0].rating = "x";
  rows[0].prompt = "every column of this row is filled";
  rows[1].id = 4002;  // NULL in every nullable column
  rows[1].file_hash = "w2";
  rows[1].files = {SourceFile{(folder / "w2.png").string(), true}};
  rows[1].tag_ids = {t[3]};
  // Also leaves last_verified_at and the tag's confidence NULL, as the flag is passed on to the
  // file and tag rows.
  rows[1].nulls = true;
  rows[2].id = 4003;  // a tag id library.db lacks beside one it has
  rows[2].file_hash = "w3";
  rows[2].files = {SourceFile{(folder / "w3.png").string(), true}};
  // The unknown id can be stored because tag_id in the version 1 schema refers to no table.
  rows[2].tag_ids = {t[0], layout.unknown_tag_id};
  rows[2].rating = "xxx";
  rows[3].id = layout.unreadable_source_id;
  rows[3].file_hash = "w4";
  rows[3].files = {SourceFile{(folder / "w4.png").string(), true}};
  rows[3].tag_ids = {t[1]};
  rows[3].unreadable = true;
  for (auto& row : rows) row.filename = row.file_hash + ".png";
  // The name is fixed, so missing_path_directory has to be 4 for the row and this database to
  // belong together.
  write_v1_directory_db(layout.acceptance.directories / "4.db", rows);

  // A folder whose name looks like a database's, for code that goes by the name alone.
  std::filesystem::create_directories(layout.acceptance.directories / "12.db");
  return layout;
}

}  // namespace quillmarsh::test::migration_fixture
