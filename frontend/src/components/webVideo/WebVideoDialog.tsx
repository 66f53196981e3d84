// "Web video…": a video page's address, checked with the program's yt-dlp (DRM, live broadcasts), downloaded into
// the data folder with a progress bar, and handed to the lightbox to play with smooth motion. Without the SVP
// add-on the download still works; the dialog then says where the file went.
import { useEffect, useRef, useState } from 'react'
import { Link } from 'react-router'
import {
  baseName,
  checkVerdict,
  checkWebVideo,
  DEFAULT_WEB_QUALITY,
  DOWNLOAD_FAILED_PREFIX,
  downloadedText,
  getWebDownload,
  NEEDS_SVP_TEXT,
  progressText,
  startWebDownload,
  WEB_QUALITIES,
  WEB_STATUS_POLL_MS,
  type CheckVerdict,
  type WebQuality,
  type WebVideoRecord,
} from '../../api/webVideo'
import { errorMessage } from '../../errors'
import { useShell } from '../../shell/context'
import { Dialog } from '../Dialog'
import { useSmoothMotionInfo } from '../lightbox/SmoothMotion'
import { useToast } from '../Toasts'
import './WebVideo.css'

type Step =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'checked'; verdict: CheckVerdict }
  | { kind: 'refused'; detail: string }
  | { kind: 'downloading'; id: string; progress: number | null }
  | { kind: 'failed'; error: string }
  | { kind: 'downloaded'; filename: string }

interface WebVideoDialogProps {
  onClose: () => void
  // A finished download, for the lightbox to play.
  onReady: (record: WebVideoRecord) => void
}

export function WebVideoDialog({ onClose, onReady }: WebVideoDialogProps) {
  const shell = useShell()
  const toast = useToast()
  const svp = useSmoothMotionInfo()
  const [url, setUrl] = useState('')
  const [quality, setQuality] = useState<WebQuality>(DEFAULT_WEB_QUALITY)
  const [step, setStep] = useState<Step>({ kind: 'idle' })
  const address = useRef<HTMLInputElement>(null)
  const latest = useRef({ onReady, installed: svp.installed })
  useEffect(() => {
    latest.current = { onReady, installed: svp.installed }
  })

  const downloadId = step.kind === 'downloading' ? step.id : null
  // The download's state each second until it ends.
  useEffect(() => {
    if (downloadId === null) return
    let current = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const read = () => {
      getWebDownload(downloadId).then(
        (answer) => {
          if (!current) return
          if (answer.status === 'ready' && answer.filename) {
            if (latest.current.installed) latest.current.onReady({ file_path: answer.filename, filename: baseName(answer.filename) })
            else setStep({ kind: 'downloaded', filename: answer.filename })
          } else if (answer.status === 'failed') {
            setStep({ kind: 'failed', error: answer.error ?? '' })
          } else {
            setStep({ kind: 'downloading', id: downloadId, progress: answer.progress })
            timer = setTimeout(read, WEB_STATUS_POLL_MS)
          }
        },
        (error: unknown) => {
          if (current) setStep({ kind: 'refused', detail: errorMessage(error) })
        },
      )
    }
    timer = setTimeout(read, WEB_STATUS_POLL_MS)
    return () => {
      current = false
      clearTimeout(timer)
    }
  }, [downloadId])

  const check = () => {
    setStep({ kind: 'checking' })
    checkWebVideo(url.trim()).then(
      (answer) => setStep({ kind: 'checked', verdict: checkVerdict(answer) }),
      (error: unknown) => setStep({ kind: 'refused', detail: errorMessage(error) }),
    )
  }

  const download = () => {
    startWebDownload(url.trim(), quality).then(
      (answer) => setStep({ kind: 'downloading', id: answer.download_id, progress: 0 }),
      (error: unknown) => setStep({ kind: 'refused', detail: errorMessage(error) }),
    )
  }

  const checkedGood = step.kind === 'checked' && step.verdict.kind === 'ok'
  const blocked = step.kind === 'checked' && step.verdict.kind !== 'ok'
  const busy = step.kind === 'checking' || step.kind === 'downloading'
  const empty = url.trim() === ''

  return (
    <Dialog
      title="Web video"
      testId="web-video-dialog"
      onClose={onClose}
      initialFocus={address}
      onSubmit={() => {
        if (empty || busy) return
        if (checkedGood) download()
        else check()
      }}
      actions={
        <>
          <button type="button" className="button" data-testid="web-video-close" onClick={onClose}>
            Close
          </button>
          <button
            type={checkedGood ? 'button' : 'submit'}
            className={checkedGood ? 'button' : 'button button-primary'}
            data-testid="web-video-check"
            disabled={empty || busy}
            onClick={checkedGood ? check : undefined}
          >
            Check
          </button>
          <button
            type={checkedGood ? 'submit' : 'button'}
            className={checkedGood ? 'button button-primary' : 'button'}
            data-testid="web-video-download"
            data-default={checkedGood}
            disabled={empty || busy || blocked}
            onClick={checkedGood ? undefined : download}
          >
            Download and play
          </button>
        </>
      }
    >
      <label className="web-video-field">
        <span>Address</span>
        <input
          ref={address}
          type="url"
          data-testid="web-video-url"
          placeholder="https://"
          value={url}
          disabled={busy}
          onChange={(event) => {
            setUrl(event.currentTarget.value)
            if (step.kind === 'checked' || step.kind === 'refused') setStep({ kind: 'idle' })
          }}
        />
      </label>
      <label className="web-video-field">
        <span>Quality</span>
        <select
          data-testid="web-video-quality"
          value={quality}
          disabled={busy}
          onChange={(event) => setQuality(event.currentTarget.value as WebQuality)}
        >
          {WEB_QUALITIES.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </label>
      {!svp.pending && !svp.installed && (
        <p className="web-video-note" data-testid="web-video-needs-svp">
          {NEEDS_SVP_TEXT}: <Link to="/settings/addons">Settings › Add-ons</Link>
        </p>
      )}
      {step.kind === 'checking' && (
        <p className="web-video-note" role="status" data-testid="web-video-checking">
          Checking…
        </p>
      )}
      {step.kind === 'checked' && (
        <p className={step.verdict.kind === 'ok' ? 'web-video-title' : 'web-video-warning'} role="status" data-testid="web-video-verdict">
          {step.verdict.kind === 'ok' ? step.verdict.title : step.verdict.text}
        </p>
      )}
      {step.kind === 'refused' && (
        <p className="web-video-warning" role="alert" data-testid="web-video-refused">
          {step.detail}
        </p>
      )}
      {step.kind === 'downloading' && (
        <div className="web-video-progress" role="status" data-testid="web-video-progress">
          <span data-testid="web-video-progress-text">{progressText(step.progress)}</span>
          <progress max={100} value={Math.min(100, Math.max(0, step.progress ?? 0))} aria-label="Download progress" />
        </div>
      )}
      {step.kind === 'failed' && (
        <p className="web-video-warning" role="alert" data-testid="web-video-failed">
          <span data-testid="web-video-failed-text">{DOWNLOAD_FAILED_PREFIX + step.error}</span>{' '}
          <button type="button" className="button" data-testid="web-video-retry" onClick={download}>
            Retry
          </button>
        </p>
      )}
      {step.kind === 'downloaded' && (
        <p className="web-video-note" role="status" data-testid="web-video-downloaded">
          <span data-testid="web-video-downloaded-text">{downloadedText(step.filename)}</span>{' '}
          {shell && (
            <button
              type="button"
              className="button"
              data-testid="web-video-show-in-folder"
              onClick={() => void shell.showInFolder(step.filename).catch((error: unknown) => toast(errorMessage(error), 'error'))}
            >
              Show in folder
            </button>
          )}
        </p>
      )}
    </Dialog>
  )
}
