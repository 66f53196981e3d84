// A finished web video over the views: a file of the program's data folder, in no library and with no watch
// history, played with smooth motion from the moment it opens. Without smooth motion (turned off, or it failed)
// the viewer says where the file is.
import { useEffect, useState } from 'react'
import { downloadedText, type WebVideoRecord } from '../../api/webVideo'
import { rememberSmoothMotion } from '../../api/smoothMotion'
import { errorMessage } from '../../errors'
import { useShell } from '../../shell/context'
import { SmoothMotionSwitch, SmoothPlayer, useSmoothMotionInfo } from '../lightbox/SmoothMotion'
import { useToast } from '../Toasts'
import '../lightbox/lightbox.css'
import '../lightbox/MediaLightbox.css'
import './WebVideo.css'

export function WebVideoLightbox({ record, onClose }: { record: WebVideoRecord; onClose: () => void }) {
  const shell = useShell()
  const toast = useToast()
  const svp = useSmoothMotionInfo()
  // Smooth motion from a place of the video, or off with the failure that ended it (null: turned off).
  const [state, setState] = useState<{ on: true; at: number } | { on: false; at: number; failure: string | null }>({ on: true, at: 0 })

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose()
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [onClose])

  return (
    <div className="lightbox" data-testid="web-video-lightbox" role="dialog" aria-modal="true" aria-label={record.filename}>
      <div className="lightbox-header">
        <span className="lightbox-title" data-testid="web-video-name">
          {record.filename}
        </span>
        <button className="lightbox-close" data-testid="web-video-lightbox-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="lightbox-stage">
        {state.on ? (
          <SmoothPlayer
            filePath={record.file_path}
            startAt={state.at}
            targetFps={svp.targetFps}
            onLeave={(position, failure) => setState({ on: false, at: position, failure })}
          />
        ) : (
          <div className="lightbox-failure" data-testid="web-video-off" role={state.failure ? 'alert' : 'status'}>
            {state.failure && <span data-testid="web-video-smooth-failure">{state.failure}</span>}
            <span data-testid="web-video-location">{downloadedText(record.file_path)}</span>
            <span className="lightbox-ways-out">
              <SmoothMotionSwitch
                on={false}
                onToggle={() => {
                  void rememberSmoothMotion(true)
                  setState({ on: true, at: state.at })
                }}
              />
              {shell && (
                <button
                  className="lightbox-way-out"
                  data-testid="web-video-lightbox-show-in-folder"
                  onClick={() => void shell.showInFolder(record.file_path).catch((error: unknown) => toast(errorMessage(error), 'error'))}
                >
                  Show in folder
                </button>
              )}
            </span>
          </div>
        )}
      </div>
    </div>
  )
}
