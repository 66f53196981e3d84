// One post of a board: its sample (the asset route's default), its tags, rating and size, a link to its page on
// the board, and Original, which shows the full file; a video plays and seeks by byte ranges through the program.
// Import… copies the post into a watched folder.
import { useState } from 'react'
import { assetUrl, isVideoVariant, variantOf, type RemoteItem } from '../../../api/online'

interface PostViewProps {
  sourceId: string
  item: RemoteItem
  onClose: () => void
  onImport: () => void
}

export default function PostView({ sourceId, item, onClose, onImport }: PostViewProps) {
  const [original, setOriginal] = useState(false)
  const originalVariant = variantOf(item, 'original')
  // A post without a sample shows its original, or its thumbnail when that is all it has.
  const shownKind = original ? 'original' : (['sample', 'original', 'thumbnail'].find((kind) => variantOf(item, kind)) ?? null)
  const shown = shownKind ? variantOf(item, shownKind) : undefined
  const url = shownKind ? assetUrl(sourceId, item.remote_post_id, shownKind) : null
  return (
    <div className="settings-panel online-post" data-testid="online-post" data-post-id={item.remote_post_id} data-kind={shownKind ?? ''}>
      <div className="online-actions">
        <button type="button" className="button" data-testid="online-post-back" onClick={onClose}>
          Back to posts
        </button>
        {originalVariant && !original && (
          <button type="button" className="button button-primary" data-testid="online-post-original" onClick={() => setOriginal(true)}>
            Original
          </button>
        )}
        <button type="button" className="button" data-testid="online-post-import" onClick={onImport}>
          Import…
        </button>
      </div>
      <div className="online-post-media">
        {shown && url ? (
          isVideoVariant(shown) ? (
            // A board's videos carry no captions to offer.
            // eslint-disable-next-line jsx-a11y/media-has-caption
            <video key={url} src={url} controls preload="metadata" data-testid="online-post-video" />
          ) : (
            <img key={url} src={url} alt={`Post ${item.remote_post_id}`} data-testid="online-post-image" />
          )
        ) : (
          <p className="settings-note">This post has no files.</p>
        )}
      </div>
      <dl className="online-post-facts">
        <dt>Tags</dt>
        <dd data-testid="online-post-tags">
          {item.tags.length === 0 ? (
            'None'
          ) : (
            <ul className="online-chips">
              {item.tags.map((tag, index) => (
                <li key={`${index}:${tag}`} className="online-chip">
                  {tag}
                </li>
              ))}
            </ul>
          )}
        </dd>
        <dt>Rating</dt>
        <dd data-testid="online-post-rating">{item.rating ?? 'None'}</dd>
        <dt>Size</dt>
        <dd data-testid="online-post-size">{item.width !== null && item.height !== null ? `${item.width} × ${item.height}` : 'Unknown'}</dd>
      </dl>
      <a href={item.canonical_url} target="_blank" rel="noreferrer noopener" data-testid="online-post-link">
        {item.canonical_url}
      </a>
    </div>
  )
}
