// The lightbox's Subtitles button ("CC") with its menu and the progress figure beside it, shared by the players
// of the lightbox: the file played directly, its transcode and its smooth-motion stream.
import { useEffect, useId, useRef, useState } from 'react'
import { Link } from 'react-router'
import {
  cueRule,
  DIRECT_FILE_TEXT,
  elapsedText,
  GENERATE_TEXT,
  INSTALLING_TEXT,
  NOT_INSTALLED_TEXT,
  NOT_RUNNING_TEXT,
  OFF_TEXT,
  statusText,
  STOP_TEXT,
  TRANSCRIBE_TEXT,
  TRANSLATE_TEXT,
  type WhisperTask,
} from '../../api/subtitles'
import type { SubtitlesController } from './useSubtitles'
import { useSecondsSince } from './useSecondsSince'
import './VideoStage.css'

// An install's elapsed time, "Installing… 1:05".
function Installing({ since }: { since: number }) {
  const seconds = useSecondsSince(since)
  return (
    <span data-testid="subtitles-installing">
      {INSTALLING_TEXT} {elapsedText(seconds)}
    </span>
  )
}

// The videos of the lightbox whose cues follow the Whisper section's style.
const CUE_SELECTOR = '.lightbox-stage video'

// The Subtitles button ("CC") with its menu, and the progress figure beside it.
export function SubtitlesButton({ subtitles }: { subtitles: SubtitlesController }) {
  const [open, setOpen] = useState(false)
  const [form, setForm] = useState<{ language: string; task: WhisperTask } | null>(null)
  const menuId = useId()
  const { menu, status, preset, installingSince, refusal } = subtitles
  const figure = statusText(status)
  const close = () => {
    setOpen(false)
    setForm(null)
  }
  const addonLink = (
    <Link className="subtitles-link" data-testid="subtitles-addons-link" to="/settings/addons">
      Settings › Add-ons
    </Link>
  )
  return (
    <div className="subtitles-control" data-testid="subtitles-control">
      <style>{cueRule(CUE_SELECTOR, subtitles.style)}</style>
      <button
        type="button"
        className="transcoded-button subtitles-button"
        data-testid="subtitles-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label="Subtitles"
        onClick={() => (open ? close() : setOpen(true))}
      >
        CC
      </button>
      {figure !== null && (
        <span className="subtitles-status" data-testid="subtitles-status" role="status">
          {figure}
        </span>
      )}
      {open && (
        <div id={menuId} className="subtitles-menu" data-testid="subtitles-menu" role="menu" data-state={menu.kind}>
          {menu.kind === 'loading' && <span className="subtitles-note">…</span>}
          {menu.kind === 'direct-file' && (
            <span className="subtitles-note" data-testid="subtitles-note">
              {DIRECT_FILE_TEXT}
            </span>
          )}
          {menu.kind === 'not-installed' && (
            <>
              <span className="subtitles-note" data-testid="subtitles-note">
                {NOT_INSTALLED_TEXT}
              </span>
              {installingSince !== null ? (
                <Installing since={installingSince} />
              ) : (
                <button type="button" role="menuitem" className="subtitles-item" data-testid="subtitles-install" onClick={subtitles.install}>
                  Install
                </button>
              )}
              {addonLink}
            </>
          )}
          {menu.kind === 'stopped' && (
            <>
              <span className="subtitles-note" data-testid="subtitles-note">
                {NOT_RUNNING_TEXT}
              </span>
              <button type="button" role="menuitem" className="subtitles-item" data-testid="subtitles-start" onClick={subtitles.startAddon}>
                Start
              </button>
              {addonLink}
            </>
          )}
          {refusal !== null && (menu.kind === 'not-installed' || menu.kind === 'stopped') && (
            <span className="subtitles-refusal" data-testid="subtitles-refusal" role="alert">
              {refusal}
            </span>
          )}
          {menu.kind === 'ready' && (
            <>
              <button
                type="button"
                role="menuitemradio"
                aria-checked={menu.offSelected}
                className="subtitles-item"
                data-testid="subtitles-off"
                onClick={() => {
                  subtitles.select(null)
                  close()
                }}
              >
                {OFF_TEXT}
              </button>
              {menu.tracks.map((track) => (
                <button
                  key={track.streamId}
                  type="button"
                  role="menuitemradio"
                  aria-checked={track.selected}
                  className="subtitles-item"
                  data-testid="subtitles-track"
                  onClick={() => {
                    subtitles.select(track.streamId)
                    close()
                  }}
                >
                  {track.label}
                </button>
              ))}
              {menu.canGenerate && form === null && (
                <button
                  type="button"
                  role="menuitem"
                  className="subtitles-item"
                  data-testid="subtitles-generate"
                  onClick={() => setForm({ language: preset.language, task: preset.task })}
                >
                  {GENERATE_TEXT}
                </button>
              )}
              {menu.canGenerate && form !== null && (
                <form
                  className="subtitles-form"
                  data-testid="subtitles-form"
                  onSubmit={(event) => {
                    event.preventDefault()
                    subtitles.generate(form.language, form.task)
                    close()
                  }}
                >
                  <label>
                    Language
                    <input
                      data-testid="subtitles-language"
                      value={form.language}
                      placeholder="detect"
                      onChange={(event) => setForm({ ...form, language: event.currentTarget.value })}
                    />
                  </label>
                  <label>
                    Task
                    <select
                      data-testid="subtitles-task"
                      value={form.task}
                      onChange={(event) => setForm({ ...form, task: event.currentTarget.value === 'transcribe' ? 'transcribe' : 'translate' })}
                    >
                      <option value="transcribe">{TRANSCRIBE_TEXT}</option>
                      <option value="translate">{TRANSLATE_TEXT}</option>
                    </select>
                  </label>
                  <button type="submit" className="subtitles-item" data-testid="subtitles-submit">
                    Generate
                  </button>
                </form>
              )}
              {menu.canStop && (
                <button
                  type="button"
                  role="menuitem"
                  className="subtitles-item"
                  data-testid="subtitles-stop"
                  onClick={() => {
                    subtitles.stop()
                    close()
                  }}
                >
                  {STOP_TEXT}
                </button>
              )}
            </>
          )}
        </div>
      )}
    </div>
  )
}

// Tells the subtitles which element plays the video now, after every render (a new element comes with a new
// stream), and that none does once the player is gone.
export function useSubtitleAttachment(subtitles: SubtitlesController | null, element: { current: HTMLVideoElement | null }, offset: number) {
  const current = useRef(subtitles)
  useEffect(() => {
    current.current = subtitles
    subtitles?.attach(element.current, offset)
  })
  useEffect(() => () => current.current?.attach(null, 0), [])
}
