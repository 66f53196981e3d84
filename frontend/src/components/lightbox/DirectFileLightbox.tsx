// A direct file shown over the views, with its media element's stages reported to the program. It lies outside
// the watched folders, so the program does not transcode it: it plays directly, and when the browser cannot play
// it, the browser's failure (or the server's reason) is shown. A video opened with `--svp` starts smooth motion at
// once; the switch is there whenever the SVP add-on is installed. With the window's own player chosen, a video is
// opened in the window first, from its beginning, and the window's answer says where the page's player starts.
import { useEffect, useMemo, useRef, useState, type SyntheticEvent } from 'react'
import { mediaErrorText, mediaUrl } from '../../api/client'
import { useVideoPlayback } from '../../api/settings'
import { rememberSmoothMotion } from '../../api/smoothMotion'
import { useNativeImageShown, useNativeStart } from '../../nativeVideo/NativeVideo'
import { NativeLightboxContext, NativeVideoArea, type NativeLightboxControls } from '../../nativeVideo/NativeVideoArea'
import { useShell } from '../../shell/context'
import { directFileMediaKey, useSvpVideoHost } from '../../shell/svpHost'
import { useToast } from '../Toasts'
import { mediaKindOf, REPORTED_MEDIA_EVENTS, stageText } from './directFile'
import { useDirectFiles } from './DirectFiles'
import { UNPLAYABLE_VIDEO } from './MediaLightbox'
import { SmoothMotionSwitch, SmoothPlayer, useSmoothMotionInfo } from './SmoothMotion'
import { probedFrameRate, SvpHostControls } from './SvpHostControls'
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
  const smoothInfo = useSmoothMotionInfo()
  // Smooth motion of the file it was turned on for, from a place of the video; the file's `--svp` turns it on
  // when it opens.
  const [smooth, setSmooth] = useState<{ token: string; on: boolean; at: number } | null>(null)
  // Where the file's own playback takes up again after smooth motion.
  const [returnAt, setReturnAt] = useState<{ token: string; at: number } | null>(null)
  const kindOf = item ? mediaKindOf(item.filename) : null
  // The program's ids of direct files are negative numbers.
  const itemId = item && typeof item.id === 'number' && Number.isInteger(item.id) ? item.id : null
  // With the player with frame interpolation chosen in the window, the page's own player plays the video as the
  // video host that SVP Manager drives.
  const playback = useVideoPlayback()
  const svpChosen = shell !== null && playback.data?.desktop_player_mode === 'native_svp'
  const native = item && itemId !== null && kindOf === 'video' && !svpChosen ? { itemId, path: item.file_path } : null
  const toast = useToast()
  const svpPlayer = useMemo(() => ({ current: element instanceof HTMLVideoElement ? element : null }), [element])
  const svpHost = useSvpVideoHost(
    svpChosen ? shell : null,
    item && kindOf === 'video' && svpChosen ? { path: item.file_path, mediaKey: directFileMediaKey(item.direct_file_token) } : null,
    svpPlayer,
    { frameRate: probedFrameRate, notify: (text) => toast(text, 'error') },
  )
  const { startAt, moved, drawing, takeOver } = useNativeStart(native, null)
  // A direct file is shown alone: the window's player has nothing to step to.
  const nativeControls = useMemo<NativeLightboxControls>(
    () => ({ close: () => close?.(), previous: () => {}, next: () => {} }),
    [close],
  )
  useNativeImageShown(kindOf === 'image' ? itemId : null)
  // The window's answer, then its events, put the page's player at a place: the player starts anew there.
  const [placed, setPlaced] = useState<{ token: string; serial: number } | null>(null)
  if (item && (startAt ?? 0) > 0 && placed?.token !== item.direct_file_token) {
    setPlaced({ token: item.direct_file_token, serial: 0 })
    setReturnAt({ token: item.direct_file_token, at: startAt ?? 0 })
  } else if (item && moved !== null && (placed?.token !== item.direct_file_token || placed.serial !== moved.serial)) {
    setPlaced({ token: item.direct_file_token, serial: moved.serial })
    setReturnAt({ token: item.direct_file_token, at: moved.at })
  }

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
  const choice = smooth !== null && smooth.token === item.direct_file_token ? smooth : null
  const smoothOn = kind === 'video' && (choice ? choice.on : item.svp)
  const offerSmooth = kind === 'video' && (smoothInfo.installed || item.svp)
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
        {failed === null && kind === 'video' && !smoothOn && drawing !== null && (
          <NativeLightboxContext.Provider value={nativeControls}>
            <NativeVideoArea key={drawing} generation={drawing} reporter={null} onTakeOver={takeOver} />
          </NativeLightboxContext.Provider>
        )}
        {smoothOn && (
          <SmoothPlayer
            key={item.direct_file_token}
            filePath={item.file_path}
            startAt={choice?.at ?? 0}
            targetFps={smoothInfo.targetFps}
            muted={item.muted}
            onLeave={(position) => {
              setSmooth({ token: item.direct_file_token, on: false, at: position })
              setReturnAt({ token: item.direct_file_token, at: position })
            }}
          />
        )}
        {failed === null && kind === 'video' && !smoothOn && startAt === undefined && (
          <div className="lightbox-pending" data-testid="native-open-pending" />
        )}
        {failed === null && kind === 'video' && !smoothOn && startAt !== undefined && drawing === null && (
          // The user's own files: the library holds no caption track to offer.
          // eslint-disable-next-line jsx-a11y/media-has-caption -- see above
          <video
            key={`${item.direct_file_token}-${returnAt?.at ?? 0}-${placed?.serial ?? 0}`}
            ref={setElement}
            data-svp-host-id={svpHost.hostId ?? undefined}
            src={src}
            controls
            autoPlay
            muted={item.muted}
            onError={onMediaError}
            onLoadedMetadata={(event) => {
              if (returnAt && returnAt.token === item.direct_file_token) event.currentTarget.currentTime = returnAt.at
            }}
          />
        )}
        {failed === null && (offerSmooth || svpChosen) && !smoothOn && kind === 'video' && (
          <div className="smooth-switch-bar">
            {svpChosen && <SvpHostControls host={svpHost} />}
            {offerSmooth && (
              <SmoothMotionSwitch
                on={false}
                onToggle={() => {
                  void rememberSmoothMotion(true)
                  setSmooth({ token: item.direct_file_token, on: true, at: element?.currentTime ?? 0 })
                }}
              />
            )}
          </div>
        )}
      </div>
    </div>
  )
}
