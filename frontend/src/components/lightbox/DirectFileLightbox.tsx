// A direct file shown over the views, with its media element's stages reported to the program.
import { useEffect, useRef, useState } from 'react'
import { mediaUrl } from '../../api/client'
import { useShell } from '../../shell/context'
import { mediaKindOf, REPORTED_MEDIA_EVENTS, stageText } from './directFile'
import { useDirectFiles } from './DirectFiles'
import './lightbox.css'

export function DirectFileLightbox() {
  const directFiles = useDirectFiles()
  const shell = useShell()
  const [element, setElement] = useState<HTMLMediaElement | null>(null)
  const item = directFiles?.current ?? null
  const close = directFiles?.close
  const closeButton = useRef<HTMLButtonElement>(null)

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
        {kind === 'audio' && (
          // The user's own files: the library holds no caption track to offer.
          // eslint-disable-next-line jsx-a11y/media-has-caption -- see above
          <audio key={item.direct_file_token} ref={setElement} src={src} controls autoPlay muted={item.muted} />
        )}
        {kind === 'video' && (
          // The user's own files: the library holds no caption track to offer.
          // eslint-disable-next-line jsx-a11y/media-has-caption -- see above
          <video key={item.direct_file_token} ref={setElement} src={src} controls autoPlay muted={item.muted} />
        )}
      </div>
    </div>
  )
}
