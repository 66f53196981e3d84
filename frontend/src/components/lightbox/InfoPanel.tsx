// The lightbox's info panel beside the stage: the item's generation values (prompts as wrapped, selectable text,
// then model, sampler, seed, steps, CFG scale; absent ones left out), each with a copy button, "Copy all" in the
// A1111 layout, Open in studio when the picture's workflow can go back into the generation studio, the faces and ages age detection found, and the item's files with their status; for a video first
// what its stream holds. It stays open
// while the user steps through items.
import { useDirectories } from '../../api/directories'
import { itemKey, type ImageDetail, type ImageRecord } from '../../api/images'
import { a1111Text, generationValues } from '../../api/metadata'
import { errorMessage } from '../../errors'
import { OpenInStudioButton } from '../create/OpenInStudio'
import { formatCount } from '../../format'
import { useToast } from '../Toasts'
import { mediaKindOf } from './directFile'
import { VideoInfo } from './VideoInfo'
import './InfoPanel.css'

export const NO_GENERATION_DATA = 'No generation data'
export const READING_OFF_NOTE = 'Reading generation data is switched off for this folder.'

// What age detection found, in words ("2 faces, ages 25 to 31"); null for an item never checked.
export function facesLine({ num_faces, min_age, max_age }: Pick<ImageDetail, 'num_faces' | 'min_age' | 'max_age'>): string | null {
  if (num_faces === null || num_faces === undefined) return null
  if (num_faces <= 0) return 'No faces'
  const faces = formatCount(num_faces, 'face', 'faces')
  // One bound alone is the one age known.
  const low = min_age ?? max_age
  const high = max_age ?? min_age
  if (low === null || low === undefined || high === null || high === undefined) return faces
  return low === high ? `${faces}, age ${low}` : `${faces}, ages ${low} to ${high}`
}

interface InfoPanelProps {
  item: ImageRecord | undefined
  detail: ImageDetail | undefined
  // How the lightbox plays the item, when it is a video.
  videoMode?: string | null
  // Where the window's own player is in the video, when it plays it.
  videoPosition?: { position: number; duration: number } | null
  // Open in studio leaves the lightbox for the Create panel.
  onOpenInStudio?: () => void
}

export function InfoPanel({ item, detail, videoMode = null, videoPosition = null, onOpenInStudio }: InfoPanelProps) {
  const toast = useToast()
  const directories = useDirectories()
  const values = generationValues(item, detail)
  const folder = directories.data?.directories.find(
    (directory) => directory.id === item?.directory_id && directory.library_id === item?.library_id,
  )
  const copy = (text: string) => {
    void navigator.clipboard.writeText(text).then(
      () => toast('Copied', 'success'),
      (error: unknown) => toast(errorMessage(error), 'error'),
    )
  }
  const files = detail?.files ?? []
  const faces = detail ? facesLine(detail) : null
  return (
    <aside className="info-panel" data-testid="info-panel" aria-label="Info">
      {item && mediaKindOf(item.filename) === 'video' && <VideoInfo key={itemKey(item)} item={item} mode={videoMode} position={videoPosition} />}
      <section className="info-section">
        <div className="info-section-head">
          <h2 className="info-heading">Generation</h2>
          {item && mediaKindOf(item.filename) !== 'video' && <OpenInStudioButton key={itemKey(item)} item={item} onOpened={onOpenInStudio} />}
          {values.length > 0 && (
            <button className="info-copy" data-testid="info-copy-all" onClick={() => copy(a1111Text(values))}>
              Copy all
            </button>
          )}
        </div>
        {values.length === 0 ? (
          <p className="info-empty" data-testid="info-no-generation">
            {NO_GENERATION_DATA}
            {folder?.metadata_format === 'none' && (
              <span className="info-note" data-testid="info-reading-off">
                {READING_OFF_NOTE}
              </span>
            )}
          </p>
        ) : (
          <dl className="info-values">
            {values.map(({ key, label, value }) => (
              <div key={key} className={key.endsWith('prompt') ? 'info-value info-text' : 'info-value'} data-testid={`info-${key}`}>
                <dt>
                  {label}
                  <button
                    className="info-copy"
                    data-testid={`info-copy-${key}`}
                    aria-label={`Copy ${label}`}
                    onClick={() => copy(value)}
                  >
                    Copy
                  </button>
                </dt>
                <dd data-testid={`info-value-${key}`}>{value}</dd>
              </div>
            ))}
          </dl>
        )}
      </section>
      {faces !== null && (
        <section className="info-section">
          <h2 className="info-heading">Faces</h2>
          <p className="info-faces" data-testid="info-faces">
            {faces}
          </p>
        </section>
      )}
      {files.length > 0 && (
        <section className="info-section">
          <h2 className="info-heading">Files</h2>
          <ul className="info-files" data-testid="info-files">
            {files.map((file) => (
              <li key={file.path} className="info-file">
                <span className="info-file-path" title={file.path}>
                  {file.path}
                </span>
                <span className={`info-file-status info-file-${file.status}`}>{file.status}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </aside>
  )
}
