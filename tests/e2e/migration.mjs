// Settings › Data › Database migration in Chromium against the real program (started on its own display, with a
// temporary data directory and a free port). The library is made by the program itself, then, with the program
// stopped, given folders whose records live in per-directory databases written here with the sqlite3 CLI at
// directory schema version 1 (so the program brings them up to date when it opens them), two large ones among them,
// and an image of its own that shares a hash with one of theirs and is a collection's cover. In the panel: the head
// and the folder rows; Check with a folder that has no database, then Ready; Copy with its confirmation, ending in
// its summary; a copy of the large folders with live progress, stopped by Stop, "Stopping…" with Copy disabled until
// the run has ended; Verify with its marks; Undo copy with its count; Delete kept for every folder straight after
// the undo, and after another copy, with a collection member pointing into one folder, only that folder's database
// kept with its reason. Each outcome is checked against the server and the files on disk. Screenshots of the running
// and the completed panel go to the output folder.
//   with-display node migration.mjs <quillmarsh> <frontend dir> <output dir>
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { browserTest } from './browserTest.mjs'
import { libraryRoot, serving, startProgram, stopProgram, waitFor } from './program.mjs'

const { check, outputDir, run: runTest } = browserTest('migration', 290_000)
const run = promisify(execFile)
const [program] = process.argv.slice(2)

const sql = (database, statements) =>
  run('sqlite3', ['-bail', '-cmd', '.timeout 20000', database, statements], { maxBuffer: 16 * 1024 * 1024 })
const quote = (text) => `'${String(text).replaceAll("'", "''")}'`

// Rows in each of the two large folders: enough that a stop lands while the first of them is being copied.
const BULK_ROWS = 60_000

// Directory schema version 1: the 30 image columns, image_files before its extension and curation columns,
// image_tags and the version table.
const V1_SCHEMA = `
CREATE TABLE images (
  id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, original_filename TEXT,
  file_hash TEXT NOT NULL UNIQUE, perceptual_hash TEXT, width INTEGER, height INTEGER, file_size INTEGER,
  duration REAL, rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')), prompt TEXT,
  negative_prompt TEXT, model_name TEXT, sampler TEXT, seed TEXT, steps INTEGER, cfg_scale REAL, source_url TEXT,
  num_faces INTEGER, min_detected_age INTEGER, max_detected_age INTEGER, detected_ages TEXT, age_detection_data TEXT,
  is_favorite INTEGER NOT NULL DEFAULT 0, import_source TEXT, view_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT, file_created_at TEXT, file_modified_at TEXT);
CREATE INDEX idx_images_file_hash ON images(file_hash);
CREATE TABLE image_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT, image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
  original_path TEXT NOT NULL UNIQUE, file_exists INTEGER NOT NULL DEFAULT 1,
  file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
  last_verified_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX idx_image_files_image_id ON image_files(image_id);
CREATE TABLE image_tags (
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, tag_id INTEGER NOT NULL, confidence REAL,
  is_manual INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (image_id, tag_id));
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
INSERT INTO schema_version (version) VALUES (1);
`

// One image row with every column filled.
function imageRow({ id, hash, favourite = 0, rating = 'pg' }) {
  return `INSERT INTO images VALUES (${id}, ${quote(`${hash}.dat`)}, ${quote(`${hash}.dat`)}, ${quote(hash)}, 'p${id}',
    640, 480, 1000, NULL, ${quote(rating)}, 'a prompt', 'a negative', 'model', 'euler', '42', 20, 7.0, NULL, 0, NULL,
    NULL, NULL, NULL, ${favourite}, 'scan', 0, '2025-01-01 00:00:00', NULL, NULL, NULL);`
}

// `images`: [{ hash, path, tags }] with files on disk.
async function writeDirectoryDb(file, images) {
  const statements = [V1_SCHEMA, 'BEGIN;']
  for (const [index, image] of images.entries()) {
    const id = index + 1
    statements.push(imageRow({ id, hash: image.hash, favourite: index % 2, rating: index === 0 ? 'r' : 'pg' }))
    statements.push(`INSERT INTO image_files (image_id, original_path) VALUES (${id}, ${quote(image.path)});`)
    for (const tag of image.tags) statements.push(`INSERT INTO image_tags (image_id, tag_id) VALUES (${id}, ${tag});`)
    writeFileSync(image.path, `file of ${image.hash}\n`)
  }
  statements.push('COMMIT;')
  await sql(file, statements.join('\n'))
}

// `rows` images whose files are not on disk, made by SQL at once.
async function writeBulkDb(file, prefix, folder, rows, tags) {
  await sql(
    file,
    `${V1_SCHEMA}
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows})
    INSERT INTO images (id, filename, file_hash, file_size, prompt, is_favorite)
      SELECT i, '${prefix}' || i || '.dat', '${prefix}-' || i, 2000, 'bulk prompt ' || i, i % 7 = 0 FROM n;
    INSERT INTO image_files (image_id, original_path) SELECT id, ${quote(folder)} || '/' || id || '.dat' FROM images;
    INSERT INTO image_tags (image_id, tag_id) SELECT id, ${tags[0]} FROM images;
    INSERT INTO image_tags (image_id, tag_id) SELECT id, ${tags[1]} FROM images WHERE id % 2 = 0;
    COMMIT;`,
  )
}


// The program makes its library once; then, stopped, it is given the folders and their databases.
async function prepare(work) {
  const dataDir = join(work, 'data')
  const base = join(work, 'media')
  const first = startProgram(program, dataDir, join(outputDir, 'program-setup.log'))
  const ended = new Promise((resolve) => first.child.once('exit', resolve))
  try {
    await serving(first.port)
  } finally {
    stopProgram(first.child)
    await ended
  }
  const root = libraryRoot(dataDir)
  const library = join(root, 'library.db')
  const directories = join(root, 'directories')
  mkdirSync(directories, { recursive: true })
  const folders = { a: join(base, 'a'), b: join(base, 'b'), c: join(base, 'c'), bulk1: join(base, 'bulk1'), bulk2: join(base, 'bulk2') }
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true })

  // The folders are not watched (enabled 0), so no scan of the program's own adds to their databases meanwhile.
  const legacy = join(base, 'legacy.dat')
  writeFileSync(legacy, 'the library’s own file\n')
  await sql(
    library,
    `BEGIN;
    INSERT INTO tags (id, name) VALUES (101, 'sky'), (102, 'sea'), (103, 'tree'), (104, 'cat');
    INSERT INTO watch_directories (id, path, name, enabled) VALUES
      (1, ${quote(folders.a)}, 'A', 0), (2, ${quote(folders.b)}, NULL, 0), (3, ${quote(folders.c)}, NULL, 0),
      (4, ${quote(folders.bulk1)}, 'Bulk one', 0), (5, ${quote(folders.bulk2)}, 'Bulk two', 0);
    INSERT INTO images (id, filename, file_hash, file_size) VALUES (1, 'legacy.dat', 'h1', 500);
    INSERT INTO image_files (image_id, original_path) VALUES (1, ${quote(legacy)});
    INSERT INTO image_tags (image_id, tag_id) VALUES (1, 104);
    INSERT INTO collections (id, name, cover_image_id) VALUES (1, 'Favourites', 1);
    COMMIT;`,
  )
  await writeDirectoryDb(join(directories, '1.db'), [
    { hash: 'h1', path: join(folders.a, 'one.dat'), tags: [101, 102] },
    { hash: 'h2', path: join(folders.a, 'two.dat'), tags: [102, 103] },
    { hash: 'h3', path: join(folders.a, 'three.dat'), tags: [101, 103] },
  ])
  await writeDirectoryDb(join(directories, '2.db'), [
    { hash: 'h3', path: join(folders.b, 'three.dat'), tags: [101] },
    { hash: 'h4', path: join(folders.b, 'four.dat'), tags: [104] },
  ])
  await writeBulkDb(join(directories, '4.db'), 'one', folders.bulk1, BULK_ROWS, [101, 102])
  await writeBulkDb(join(directories, '5.db'), 'two', folders.bulk2, BULK_ROWS, [103, 104])
  for (const name of ['notes.txt', 'abc.db', '3.db.bak', '7.db-wal']) writeFileSync(join(directories, name), 'not a database\n')
  // `folders` is what the test harness adds through the API: nothing here.
  return { base, media: folders, library, directories }
}

async function scenario({ page, base, api, media: folders, library, directories }) {
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  const panel = page.getByTestId('migration-panel')
  const row = (id) => panel.locator(`[data-testid="migration-directory"][data-directory-id="${id}"]`)
  const text = async (locator) => ((await locator.textContent()) ?? '').trim()
  const state = panel.getByTestId('migration-state')
  const dialog = page.getByRole('dialog')
  const scalar = async (query) => Number((await sql(library, query)).stdout.trim())
  const choose = async (ids) => {
    for (const id of [1, 2, 3, 4, 5]) await row(id).getByTestId('migration-directory-choose').setChecked(ids.includes(id))
  }
  const jobEnded = async () => {
    const status = (await api('/settings/migration/status')).body
    return status && status.status !== 'running' ? status : null
  }

  // 1. The head and the rows.
  await page.goto(`${base}/settings/data`)
  await row(5).waitFor()
  check('the head says the records are in the folders’ databases',
    (await text(panel.getByTestId('migration-kept-in'))) === 'Records are kept in: per-directory databases (4 folders)',
    await text(panel.getByTestId('migration-kept-in')))
  check('folder 2 is named after its path', (await text(row(2).locator('.migration-directory-name'))) === 'b')
  check('folder 1 has a database with 3 images',
    (await text(row(1).getByTestId('migration-directory-database'))) === 'Database' &&
      (await text(row(1).getByTestId('migration-directory-images'))) === '3')
  check('folder 3 has none', (await text(row(3).getByTestId('migration-directory-database'))) === 'No database')
  check('listing the folders made no database', !existsSync(join(directories, '3.db')))

  // 2. Check: folder 3 stands in the way; without it the copy is ready.
  await choose([1, 2, 3])
  await panel.getByTestId('migration-check-button').click()
  const checkErrors = panel.getByTestId('migration-check-errors')
  await checkErrors.waitFor()
  check('Check names the folder without a database',
    (await text(checkErrors)) === `Directory '${folders.c}' (id=3) has no per-directory database`, await text(checkErrors))
  check('and counts its images', (await text(panel.getByTestId('migration-check-counts'))).startsWith('5 images'))
  await choose([1, 2])
  await panel.getByTestId('migration-check-button').click()
  await panel.getByTestId('migration-check-ready').waitFor()
  check('without it Check reads Ready', true)

  // 3. Copy, after its confirmation, to its summary.
  await panel.getByTestId('migration-copy').click()
  await dialog.waitFor()
  check('the confirmation says what the copy does',
    (await text(dialog.locator('.dialog-body'))) ===
      "Copies the records of 2 folders into the main database. The folders' own databases stay until you delete them.",
    await text(dialog.locator('.dialog-body')))
  await dialog.getByTestId('dialog-confirm').click()
  const summary = panel.getByTestId('migration-summary')
  await summary.waitFor()
  check('the copy ends with its summary', (await text(summary)) === 'Copied 5 (2 were already there), 0 failed', await text(summary))
  await waitFor('the panel to read Completed', async () => (await text(state)) === 'Completed')
  check('and reads Completed', true)
  check('library.db holds 4 images', (await scalar('SELECT COUNT(*) FROM images')) === 4)
  check('the old h1 image carries A’s file beside its own',
    (await scalar("SELECT COUNT(*) FROM image_files WHERE image_id = 1")) === 2)
  await panel.screenshot({ path: join(outputDir, 'completed.png') })

  // 4. Verify: the counts side by side, each with its mark, under the note.
  await panel.getByTestId('migration-verify-button').click()
  const verify = panel.getByTestId('migration-verify')
  await verify.waitFor()
  const report = (await api('/settings/migration/verify', { method: 'POST' })).body
  const imagesRow = await text(panel.getByTestId('migration-verify-images'))
  check('Verify shows main against per-directory images with ✗',
    imagesRow.includes(report.main_db.images.toLocaleString('en-US')) &&
      imagesRow.includes(report.directory_dbs.images.toLocaleString('en-US')) && imagesRow.endsWith('✗'),
    imagesRow)
  check('the tags compare as the server says',
    (await text(panel.getByTestId('migration-verify-tags'))).endsWith(report.tags_match ? '✓' : '✗'))
  check('under the note', (await verify.getByText('Counts only: a hint, not a proof that nothing is missing').count()) === 1)

  // 5. Undo copy: what the copy added goes; the library's own image stays, with its collection cover.
  await panel.getByTestId('migration-undo').click()
  await dialog.waitFor()
  check('the undo’s confirmation says what it does',
    (await text(dialog.locator('.dialog-body'))) ===
      "Removes from the main database what the copy added; the folders' databases keep their records.")
  await dialog.getByTestId('dialog-confirm').click()
  const undone = panel.getByTestId('migration-undone')
  await undone.waitFor()
  check('Undo copy reports what it removed', (await text(undone)) === 'Removed 3 copied images', await text(undone))
  check('the library’s own image stays with only its file and the cover',
    (await scalar('SELECT COUNT(*) FROM images')) === 1 &&
      (await scalar('SELECT COUNT(*) FROM image_files WHERE image_id = 1')) === 1 &&
      (await scalar('SELECT cover_image_id FROM collections WHERE id = 1')) === 1)

  // 6. Delete straight after: nothing of the folders is in the main database, so every database is kept.
  await panel.getByTestId('migration-delete-button').click()
  await dialog.waitFor()
  const deleteSaid = await dialog.locator('.dialog-body p').allTextContents()
  check('the deletion’s confirmation says what is deleted, what is kept and what the folders do afterwards',
    JSON.stringify(deleteSaid) === JSON.stringify([
      'Deletes the databases of the folders whose every record is in the main database.',
      'A database with records missing there, or that collections or watch history point into, is kept.',
      'Afterwards these folders are no longer scanned into the library; their files stay on disk.',
    ]), JSON.stringify(deleteSaid))
  await dialog.getByTestId('dialog-confirm').click()
  const deleteMessage = panel.getByTestId('migration-delete-message')
  await deleteMessage.waitFor()
  check('nothing is deleted', (await text(deleteMessage)).startsWith('Deleted 0 database(s) with 4 error(s)'), await text(deleteMessage))
  const keptA = panel.locator('[data-testid="migration-kept-database"][data-directory-id="1"]')
  check('folder A’s database is kept with its reason',
    /^A kept: \d+ records are not in the main database$/.test(await text(keptA)), await text(keptA))
  check('the files stay', ['1.db', '2.db', '4.db', '5.db'].every((name) => existsSync(join(directories, name))))

  // 7. The large folders, live, and Stop. The stop is seen between folders, so the run finishes the folder it is
  // copying; when that was already the last one, the run completes instead. The panel says what the status says.
  await choose([4, 5])
  await panel.getByTestId('migration-copy').click()
  await dialog.getByTestId('dialog-confirm').click()
  const progress = panel.getByTestId('migration-progress')
  await progress.waitFor()
  const line = await text(progress)
  check('the panel names the folder being copied', /^Folder [12] of 2: Bulk (one|two)$/.test(line), line)
  // Stop is offered only while the run goes on: a run that ended first leaves nothing to stop.
  const stopped = await panel.getByTestId('migration-stop').click({ timeout: 5_000 }).then(() => true, () => false)
  const stopping = 'Stopping… the folder being copied is finished first'
  const shownAfterStop = await text(state)
  await panel.screenshot({ path: join(outputDir, 'running.png') })
  if (stopped && shownAfterStop === stopping) {
    check('Stop reads "Stopping…" while the folder being copied is finished', true)
    check('every action, Copy included, stays disabled meanwhile',
      (await panel.getByTestId('migration-copy').isDisabled()) && (await panel.getByTestId('migration-verify-button').isDisabled()) &&
        (await panel.getByTestId('migration-undo').isDisabled()) && (await panel.getByTestId('migration-delete-button').isDisabled()) &&
        (await panel.getByTestId('migration-check-button').isDisabled()))
  } else {
    // Allowed only when the whole run was already over: then it completed.
    check('a run over before the stop completed', (await jobEnded())?.status === 'completed', `${stopped} / ${shownAfterStop}`)
  }
  const finalStatus = await waitFor('the stopped run to end', async () => {
    const current = await jobEnded()
    const shown = await text(state)
    if (!current || shown === stopping) return null
    return { current, shown }
  }, 120_000)
  const expected = finalStatus.current.status === 'completed' ? /^Completed/ : /^Stopped$/
  check('the panel reads what the status says once the run has ended',
    expected.test(finalStatus.shown), `${finalStatus.current.status} / ${finalStatus.shown}`)
  if (finalStatus.current.status === 'cancelled')
    check('with the stop’s own words', (await text(panel.getByTestId('migration-stop-message'))) === 'Migration cancelled by user')
  await panel.getByTestId('migration-copy').waitFor({ state: 'visible' })
  await waitFor('Copy to be offered again', async () => !(await panel.getByTestId('migration-copy').isDisabled()))
  check('Copy is offered again', true)

  // 8. Another copy of A and b, a collection member pointing into b, then Delete: A's database goes, b's stays
  // with its reason.
  await choose([1, 2])
  await panel.getByTestId('migration-copy').click()
  await dialog.getByTestId('dialog-confirm').click()
  await waitFor('the second copy to complete', async () => (await jobEnded())?.status === 'completed', 60_000)
  await waitFor('the panel to show it', async () => (await text(summary)).startsWith('Copied 5'))
  await sql(library, 'INSERT INTO collection_items (collection_id, image_id, directory_id) VALUES (1, 2, 2);')
  await panel.getByTestId('migration-delete-button').click()
  await dialog.getByTestId('dialog-confirm').click()
  const keptB = panel.locator('[data-testid="migration-kept-database"][data-directory-id="2"]')
  await keptB.waitFor()
  check('b’s database is kept because a collection points into it',
    (await text(keptB)) === 'b kept: 1 collection members and watch-history entries point into it', await text(keptB))
  check('A’s database is gone with its side files',
    !['1.db', '1.db-wal', '1.db-shm'].some((name) => existsSync(join(directories, name))))
  check('b’s stays', existsSync(join(directories, '2.db')))
  check('the entries that are no database stay',
    ['notes.txt', 'abc.db', '3.db.bak', '7.db-wal'].every((name) => existsSync(join(directories, name))))
  check('the deleted folder’s row reads No database',
    await waitFor('the list to refresh', async () => (await text(row(1).getByTestId('migration-directory-database'))) === 'No database'))
  await panel.screenshot({ path: join(outputDir, 'deleted.png') })

  check('the page raised no errors', pageErrors.length === 0, pageErrors.join('\n'))
}

await runTest({ prepare, scenario, timeoutMs: 30_000 })
