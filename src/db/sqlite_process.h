// Process-wide SQLite settings, made once at process start: the program, the
// test binaries and the benchmarks all start through here, so what is
// measured and tested runs SQLite the way the program does.
#pragma once

namespace quillmarsh::db {

// Turns SQLite's memory statistics off. With them on (Debian's build keeps
// them), every allocation SQLite makes on any connection takes one
// process-wide mutex, and directory databases queried from several threads
// queue on it. Must run before any other SQLite call: once SQLite has
// initialised, the setting can no longer change. Returns false, after a
// warning on standard error, when SQLite refused it (the process still
// works, only slower when busy).
bool configure_sqlite_process();

}  // namespace quillmarsh::db
