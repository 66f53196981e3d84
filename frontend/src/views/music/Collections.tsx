// Music collections: the list (cover, name, description, item count) with New, Edit and Delete, one collection's
// albums and tracks with Play and Remove, and the picker that puts an album or track into a collection.
import { useState } from 'react'
import { useQueryClient } from '@tanstack/react-query'
import {
  getAlbum,
  musicKeys,
  useAddMusicCollectionItem,
  useCreateMusicCollection,
  useDeleteMusicCollection,
  useMusicCollection,
  useMusicCollections,
  useRemoveMusicCollectionItem,
  useUpdateMusicCollection,
  type CollectionDetail,
  type MusicCollection,
  type MusicItemType,
  type TrackRecord,
} from '../../api/music'
import { CollectionDialog } from '../../components/collections/CollectionDialog'
import { CollectionPicker } from '../../components/collections/CollectionPicker'
import { ConfirmDialog } from '../../components/Dialog'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { usePlayer } from './player/context'
import { ActionMenu } from '../../components/ActionMenu'
import { Cover } from '../../components/Cover'
import { useMusicView, type PickedMusicItem } from './parts'
import { TrackRow } from './TrackRow'

type Editing = { kind: 'new' } | { kind: 'edit'; collection: MusicCollection }

// The dialogs of creating, editing and deleting a collection.
function useCollectionDialogs(onDeleted?: () => void) {
  const toast = useToast()
  const view = useMusicView()
  const create = useCreateMusicCollection()
  const update = useUpdateMusicCollection()
  const remove = useDeleteMusicCollection()
  const [editing, setEditing] = useState<Editing | null>(null)
  const [deleting, setDeleting] = useState<MusicCollection | null>(null)
  const onError = (error: Error) => toast(errorMessage(error), 'error')

  const dialogs = (
    <>
      {editing && (
        <CollectionDialog
          title={editing.kind === 'new' ? 'New collection' : 'Edit collection'}
          submitLabel={editing.kind === 'new' ? 'Create' : 'Save'}
          initial={
            editing.kind === 'new'
              ? { name: '', description: null, media_type: null }
              : { name: editing.collection.name, description: editing.collection.description, media_type: null }
          }
          chooseType={false}
          busy={create.isPending || update.isPending}
          onCancel={() => setEditing(null)}
          onSubmit={({ name, description }) => {
            if (editing.kind === 'new')
              create.mutate({ name, description, libraryId: view.libraryId }, { onSuccess: () => setEditing(null), onError })
            else
              update.mutate(
                { id: editing.collection.id, change: { name, description }, libraryId: view.libraryId },
                { onSuccess: () => setEditing(null), onError },
              )
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete collection"
          confirmLabel="Delete"
          danger
          busy={remove.isPending}
          testId="music-collection-delete-dialog"
          onCancel={() => setDeleting(null)}
          onConfirm={() =>
            remove.mutate(
              { id: deleting.id, libraryId: view.libraryId },
              {
                onSuccess: () => {
                  setDeleting(null)
                  toast(`Deleted ${deleting.name}`, 'success')
                  onDeleted?.()
                },
                onError,
              },
            )
          }
        >
          Delete “{deleting.name}”? Its albums and tracks stay in the library.
        </ConfirmDialog>
      )}
    </>
  )
  return {
    dialogs,
    create: () => setEditing({ kind: 'new' }),
    edit: (collection: MusicCollection) => setEditing({ kind: 'edit', collection }),
    remove: (collection: MusicCollection) => setDeleting(collection),
  }
}

export function CollectionList({ onOpen }: { onOpen: (id: number) => void }) {
  const view = useMusicView()
  const list = useMusicCollections(view.libraryId)
  const dialogs = useCollectionDialogs()
  const collections = list.data ?? []
  return (
    <div className="music-collections" data-testid="music-collections">
      <div className="music-collections-bar">
        <button type="button" className="button button-primary" data-testid="music-collection-new" onClick={dialogs.create}>
          New collection
        </button>
      </div>
      {list.error && <p className="section-error">{errorMessage(list.error)}</p>}
      {list.isSuccess && collections.length === 0 && (
        <p className="music-empty" data-testid="music-collections-empty">
          No music collections yet
        </p>
      )}
      <ul className="card-grid music-collection-grid">
        {collections.map((collection) => (
          <li key={collection.id} className="music-collection-card" data-testid="music-collection-card" data-id={collection.id}>
            <button type="button" className="music-collection-open" data-testid="music-collection-open" onClick={() => onOpen(collection.id)}>
              <Cover url={collection.artwork_url} className="music-collection-cover" testId="music-cover" />
              <span className="music-collection-name">{collection.name}</span>
              {collection.description && <span className="music-collection-description">{collection.description}</span>}
              <span className="music-collection-count">{formatCount(collection.item_count, 'item', 'items')}</span>
            </button>
            <ActionMenu
              label={`Actions for ${collection.name}`}
              testId="music-collection-menu"
              className="music-menu"
              actions={[
                { label: 'Edit', testId: 'music-collection-edit', run: () => dialogs.edit(collection) },
                { label: 'Delete', testId: 'music-collection-delete', run: () => dialogs.remove(collection) },
              ]}
            />
          </li>
        ))}
      </ul>
      {dialogs.dialogs}
    </div>
  )
}

// The queue a collection plays: its albums' tracks (each album in playing order), then its own tracks.
export async function collectionQueue(
  detail: CollectionDetail,
  albumTracks: (albumId: number) => Promise<TrackRecord[]>,
): Promise<TrackRecord[]> {
  const fromAlbums = await Promise.all(detail.albums.map((album) => albumTracks(album.id)))
  return [...fromAlbums.flat(), ...detail.tracks]
}

export function CollectionView({ id, onBack }: { id: number; onBack: () => void }) {
  const toast = useToast()
  const view = useMusicView()
  const player = usePlayer()
  const client = useQueryClient()
  const answer = useMusicCollection(id, view.libraryId)
  const removeItem = useRemoveMusicCollectionItem()
  const dialogs = useCollectionDialogs(onBack)
  const detail = answer.data
  const onError = (error: Error) => toast(errorMessage(error), 'error')

  const remove = (itemType: MusicItemType, itemId: number) =>
    removeItem.mutate({ collectionId: id, itemType, itemId, libraryId: view.libraryId }, { onError })

  const albumTracks = async (albumId: number) =>
    (
      await client.fetchQuery({
        queryKey: musicKeys.album(albumId, view.libraryId),
        queryFn: () => getAlbum(albumId, view.libraryId),
        staleTime: 60_000,
      })
    ).tracks

  const playAll = async () => {
    if (!detail) return
    try {
      const queue = await collectionQueue(detail, albumTracks)
      if (queue.length > 0) player.playFrom({ kind: 'collection', id, libraryId: view.libraryId }, queue, 0)
    } catch (error) {
      onError(error instanceof Error ? error : new Error(String(error)))
    }
  }

  const playTrack = (index: number) =>
    detail && player.playFrom({ kind: 'collection', id, libraryId: view.libraryId }, detail.tracks, index)

  return (
    <section className="music-detail" data-testid="music-collection-view" aria-label={detail?.collection.name ?? 'Collection'}>
      <button type="button" className="button-quiet music-back" data-testid="music-back" onClick={onBack}>
        ← Back
      </button>
      {answer.error && <p className="section-error">{errorMessage(answer.error)}</p>}
      {detail && (
        <>
          <header className="music-detail-header">
            <Cover url={detail.collection.artwork_url} className="music-detail-cover" testId="music-cover" />
            <div className="music-detail-facts">
              <h2 className="music-detail-title" data-testid="music-collection-title">
                {detail.collection.name}
              </h2>
              {detail.collection.description && <p className="music-detail-artist">{detail.collection.description}</p>}
              <p className="music-detail-more">{formatCount(detail.collection.item_count, 'item', 'items')}</p>
              <div className="music-detail-actions">
                <button
                  type="button"
                  className="button button-primary"
                  data-testid="music-collection-play"
                  disabled={detail.albums.length + detail.tracks.length === 0}
                  onClick={() => void playAll()}
                >
                  Play
                </button>
                <button type="button" className="button" data-testid="music-collection-edit" onClick={() => dialogs.edit(detail.collection)}>
                  Edit
                </button>
                <button type="button" className="button" data-testid="music-collection-delete" onClick={() => dialogs.remove(detail.collection)}>
                  Delete
                </button>
              </div>
            </div>
          </header>
          {detail.albums.length + detail.tracks.length === 0 && (
            <p className="music-empty" data-testid="music-collection-empty">
              Nothing here yet: add albums and tracks with “Add to collection”.
            </p>
          )}
          {detail.albums.length > 0 && (
            <>
              <h3 className="music-disc-heading">Albums</h3>
              <ul className="card-grid music-collection-albums">
                {detail.albums.map((album) => (
                  <li key={album.id} className="music-collection-album" data-testid="music-collection-album">
                    <button type="button" className="music-collection-album-open" onClick={() => view.openAlbum(album.id)}>
                      <Cover url={album.artwork_url} className="music-collection-album-cover" testId="music-cover" />
                      <span className="music-album-title">{album.display_title}</span>
                      <span className="music-album-artist">{album.artist}</span>
                    </button>
                    <button
                      type="button"
                      className="button-quiet"
                      data-testid="music-collection-remove-album"
                      disabled={removeItem.isPending}
                      onClick={() => remove('album', album.id)}
                    >
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
          {detail.tracks.length > 0 && (
            <>
              <h3 className="music-disc-heading">Tracks</h3>
              <div className="music-detail-tracks music-collection-tracks" role="table" aria-label="Tracks" aria-rowcount={detail.tracks.length}>
                <div role="rowgroup">
                  {detail.tracks.map((track, index) => (
                    <TrackRow
                      key={track.id}
                      track={track}
                      position={index + 1}
                      onPlay={() => playTrack(index)}
                      extraActions={[{ label: 'Remove', testId: 'music-collection-remove-track', run: () => remove('track', track.id) }]}
                    />
                  ))}
                </div>
              </div>
            </>
          )}
        </>
      )}
      {dialogs.dialogs}
    </section>
  )
}

// Puts one album or track into a music collection of the library, or into a new one made for it.
export function AddToMusicCollection({ item, onClose }: { item: PickedMusicItem; onClose: () => void }) {
  const toast = useToast()
  const view = useMusicView()
  const list = useMusicCollections(view.libraryId)
  const add = useAddMusicCollectionItem()
  const create = useCreateMusicCollection()
  const onError = (error: Error) => toast(errorMessage(error), 'error')

  const addTo = ({ id, name }: { id: number; name: string }) =>
    add.mutate(
      { collectionId: id, itemType: item.type, itemId: item.id, libraryId: view.libraryId },
      {
        onSuccess: () => {
          toast(`Added ${item.name} to ${name}`, 'success')
          onClose()
        },
        onError,
      },
    )

  return (
    <CollectionPicker
      title={`Add “${item.name}” to a collection`}
      testId="music-add-to-collection"
      busy={add.isPending || create.isPending}
      onClose={onClose}
      error={list.error}
      loaded={list.isSuccess}
      empty="No music collection yet."
      choices={(list.data ?? []).map(({ id, name, item_count }) => ({ id, name, facts: formatCount(item_count, 'item', 'items') }))}
      choiceTestId="music-picker-collection"
      onChoose={addTo}
      newTestId="music-picker-new"
      newType={null}
      onCreate={({ name, description }) => create.mutate({ name, description, libraryId: view.libraryId }, { onSuccess: addTo, onError })}
    />
  )
}
