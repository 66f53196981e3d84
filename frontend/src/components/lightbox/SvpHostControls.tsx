// Over the picture while SVP Manager may drive the video: its graph's badge while its filter is on, and the menu
// of resolutions agreed with the scaler.
import { useId, useState } from 'react'
import { getVideoInfo } from '../../api/transcode'
import { RESOLUTIONS, type SvpVideoHost } from '../../shell/svpHost'
import './SvpHostControls.css'

// The container's frame rate that SVP Manager reads, from the program's probe of the file.
export async function probedFrameRate(path: string): Promise<number | null> {
  const info = await getVideoInfo(path)
  return info.success && typeof info.r_fps === 'number' && Number.isFinite(info.r_fps) && info.r_fps > 0 ? info.r_fps : null
}

export function SvpHostControls({ host }: { host: SvpVideoHost }) {
  const [open, setOpen] = useState(false)
  const menuId = useId()
  const current = RESOLUTIONS.find((entry) => entry.name === host.resolution) ?? RESOLUTIONS[0]
  return (
    <div
      className="subtitles-control svp-host-controls"
      data-testid="svp-host-controls"
      onBlur={(event) => !event.currentTarget.contains(event.relatedTarget) && setOpen(false)}
    >
      {host.graphRevision !== null && (
        <span className="svp-manager-badge" data-testid="svp-manager-badge" role="status">
          SVP Manager · graph {host.graphRevision}
        </span>
      )}
      <button
        type="button"
        className="transcoded-button subtitles-button"
        data-testid="svp-resolution-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        disabled={host.hostId === null}
        onClick={() => setOpen((value) => !value)}
      >
        Resolution: {current.label}
      </button>
      {open && (
        <div id={menuId} className="subtitles-menu" data-testid="svp-resolution-menu" role="menu">
          {RESOLUTIONS.map((entry) => (
            <button
              key={entry.name}
              type="button"
              role="menuitemradio"
              aria-checked={entry.name === host.resolution}
              className="subtitles-item"
              data-testid={`svp-resolution-${entry.name}`}
              onClick={() => {
                setOpen(false)
                host.chooseResolution(entry.name)
              }}
            >
              {entry.label}
              {entry.bounds && ` (${entry.bounds.maxWidth} × ${entry.bounds.maxHeight})`}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}
