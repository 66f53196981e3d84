// The schema texts of the two kinds of database a library keeps: its
// library.db and one database per watched directory.
//
// Each text is a batch of CREATE TABLE IF NOT EXISTS / CREATE INDEX IF NOT
// EXISTS statements, run on every opening of a database and followed by the
// migration list of the same kind (db/migrations.h). A text never alters an
// existing table, so running it on a current database changes nothing.
#pragma once

namespace quillmarsh::db {

// library.db. Creates collection_items in the shape it had before exact
// directory/library identities were stored; the migrations rebuild it. It
// creates neither schema_version (the migration runner does) nor the
// device-pairing tables nor the indexes that migrations own.
extern const char* const GLOBAL_SCHEMA;

// directories/<id>.db: images, image_files (without watch_directory_id) and
// image_tags (whose tag ids point into library.db, so carry no foreign key).
extern const char* const DIRECTORY_SCHEMA;

}  // namespace quillmarsh::db
