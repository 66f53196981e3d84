import { describe, expect, it } from 'vitest'
import {
  collectionsTaking,
  locatorsOf,
  mediaTypeOf,
  moved,
  reorderBody,
  removalBody,
  type Collection,
  type CollectionEntry,
  type CollectionMember,
} from './collections'

function collection(id: number, media_type: Collection['media_type']): Collection {
  return {
    id,
    name: `C${id}`,
    description: null,
    media_type,
    item_count: 0,
    cover_image_id: null,
    cover_thumbnail_url: null,
    created_at: null,
    updated_at: null,
  }
}

function entry(id: number, directory_id: number, legacy = false): CollectionEntry {
  return {
    id,
    filename: `${id}.png`,
    original_filename: null,
    file_path: null,
    file_hash: `h${id}`,
    width: null,
    height: null,
    file_size: null,
    duration: null,
    rating: 'general',
    is_favorite: false,
    view_count: 0,
    library_id: 'lib-u',
    directory_id,
    collection_legacy_member: legacy,
    thumbnail_url: '',
    url: '',
  }
}

describe('media type by extension', () => {
  it.each([
    ['a.png', 'image'],
    ['a.JPG', 'image'],
    ['a.jpeg', 'image'],
    ['a.gif', 'image'],
    ['a.webp', 'image'],
    ['a.bmp', 'image'],
    ['a.webm', 'video'],
    ['a.MP4', 'video'],
    ['a.mov', 'video'],
    ['a.avi', 'video'],
    ['a.mkv', 'video'],
    ['a.tiff', null],
    ['a.heic', null],
    ['noextension', null],
    ['archive.png.zip', null],
  ])('%s is %s', (name, type) => expect(mediaTypeOf(name)).toBe(type))
})

describe('the picker keeps the collections that can take the selection', () => {
  const all = [collection(1, 'image'), collection(2, 'video'), collection(3, null)]
  it.each([
    ['images only', ['a.png', 'b.jpg'], [1, 3]],
    ['videos only', ['a.mp4', 'b.mkv'], [2, 3]],
    ['mixed', ['a.png', 'b.mp4'], [3]],
    ['a file of neither table', ['a.tiff'], [3]],
    ['images and one of neither table', ['a.png', 'a.tiff'], [3]],
  ])('%s', (_name, files, ids) =>
    expect(collectionsTaking(all, files).map((c) => c.id)).toEqual(ids),
  )
})

describe('locators from gallery records', () => {
  it('names each record in a directory by its full identity and one without by its id', () => {
    expect(
      locatorsOf([
        { id: 1, directory_id: 4, library_id: 'u1' },
        { id: 1, directory_id: 5, library_id: 'u1' },
        { id: 9, directory_id: null, library_id: 'u1' },
        { id: 2, directory_id: 4, library_id: 'u2' },
      ]),
    ).toEqual({
      items: [
        { image_id: 1, directory_id: 4, library_id: 'u1' },
        { image_id: 1, directory_id: 5, library_id: 'u1' },
        { image_id: 2, directory_id: 4, library_id: 'u2' },
      ],
      image_ids: [9],
    })
  })
})

describe('request bodies from the members a page shows', () => {
  const missing: CollectionMember = { id: 7, collection_legacy_member: true }
  it('reorders a page of exact members by locators, so members sharing an id stay apart', () => {
    const page = moved([entry(1, 4), entry(1, 5), entry(2, 4)], 2, 0)
    expect(reorderBody(page)).toEqual({
      items: [
        { image_id: 2, directory_id: 4, library_id: 'lib-u' },
        { image_id: 1, directory_id: 4, library_id: 'lib-u' },
        { image_id: 1, directory_id: 5, library_id: 'lib-u' },
      ],
    })
  })
  it.each([
    ['a resolved legacy member', [entry(3, 4), entry(1, 4, true), entry(2, 5)]],
    ['a missing member', [entry(3, 4), missing, entry(2, 5)]],
  ])('reorders a page holding %s by image ids', (_name, page) => {
    expect(reorderBody(page)).toEqual({ image_ids: page.map((member) => member.id) })
  })
  it('removes exact members by locator and legacy or missing ones by id', () => {
    expect(removalBody([entry(3, 4), entry(1, 4, true), missing])).toEqual({
      items: [{ image_id: 3, directory_id: 4, library_id: 'lib-u' }],
      image_ids: [1, 7],
    })
  })
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
  ])('moves the item at %i to %i', (from, to, order) => expect(moved(['a', 'b', 'c'], from, to)).toEqual(order))
})
