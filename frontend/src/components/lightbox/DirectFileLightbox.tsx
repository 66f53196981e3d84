// A direct file shown over the views, with its media element's stages reported to the program. It lies outside
// the watched folders, so the program does not transcode it: it plays directly, and when the browser cannot play
// it, the browser's failure (or the server's reason) is shown.
import { useEffect, useRef, useState, type SyntheticEvent } from 'react'
import { mediaErrorText, mediaUrl } from '../../api/client'
import { useShell } from '../../shell/context'
import { mediaKindOf, REPORTED_MEDIA_EVENTS, stageText } from './directFile'
import { useDirectFiles } from './DirectFiles'
import { UNPLAYABLE_VIDEO } from './MediaLightbox'
import './lightbox.css'
import './MediaLightbox.css'

// The failure's text from the element's own error, when the server gives the file.
function browserFailure(element: HTMLMediaElement): string {
  const message = element.error?.message
  return message ? `${UNPLAYABLE_VIDEO} (${message})` : UNPLAYABLE_VIDEO
}

export function DirectFileLightbox() {
  const directFiles = useDirectFiles()
  const shell = useShell()
  const [element, setElement] = useState<HTMLMediaElement | null>(null)
  const item = directFiles?.current ?? null
  const close = directFiles?.close
  const closeButton = useRef<HTMLButtonElement>(null)
  // The failure of the file it was shown for.
  const [failure, setFailure] = useState<{ token: string; text: string } | null>(null)

  useEffect(() => {
    if (!element || !shell) return
    const report = (event: Event) => void shell.reportDirectFileStage(stageText(event.type, element))
    for (const type of REPORTED_MEDIA_EVENTS) element.addEventListener(type, report)
    return () => {
      for (const type of REPORTED_MEDIA_EVENTS) element.removeEventListener(type, report)
    }
  }, [element, shell])

  useEffect(() => {
    if (!item || !close) return
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close()
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [item, close])

  // The keyboard moves into the viewer when a file opens.
  const token = item?.direct_file_token
  useEffect(() => {
    if (token !== undefined) closeButton.current?.focus({ preventScroll: true })
  }, [token])

  if (!item || !close) return null
  const src = mediaUrl(item.url)
  const kind = mediaKindOf(item.filename)
  const failed = failure !== null && failure.token === item.direct_file_token ? failure.text : null
  const onMediaError = (event: SyntheticEvent<HTMLMediaElement>) => {
    const element = event.currentTarget
    const token = item.direct_file_token
    void mediaErrorText(src).then((reason) => setFailure({ token, text: reason ?? browserFailure(element) }))
  }
  return (
    <div className="lightbox" data-testid="direct-file-lightbox" role="dialog" aria-modal="true" aria-label={item.filename}>
      <div className="lightbox-header">
        <span className="lightbox-title" data-testid="direct-file-name">
          {item.original_filename}
        </span>
        <button
          ref={closeButton}
          className="lightbox-close"
          data-testid="direct-file-close"
          aria-label="Close"
          onClick={close}
        >
          ×
        </button>
      </div>
      <div className="lightbox-stage">
        {kind === 'image' && <img src={src} alt={item.filename} />}
        {failed !== null && (
          <div className="lightbox-failure" data-testid="direct-file-error" role="alert">
            {failed}
          </div>
        )}
        {failed === null && kind === 'audio' && (
          // The user's own files: the library holds no caption track to offer.
          // eslint-disable-next-line jsx-a11y/media-has-caption -- see above
          <audio
            key={item.direct_file_token}
            ref={setElement}
            src={src}
            controls
            autoPlay
            muted={item.muted}
            onError={onMediaError}
          />
        )}
        {failed === null && kind === 'video' && (
          // The user's own files: the library holds no caption track to offer.
          // eslint-disable-next-line jsx-a11y/media-has-caption -- see above
          <video
            key={item.direct_file_token}
            ref={setElement}
            src={src}
            controls
            autoPlay
            muted={item.muted}
            onError={onMediaError}
          />
        )}
      </div>
    </div>
  )
}
