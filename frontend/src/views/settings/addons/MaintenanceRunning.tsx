// An install or update this window started: what it is called, an indeterminate bar (the program gives no figures
// for it) and how long it has run, counted every second from when it was shown, which is when the request went out.
// Settings › Add-ons and the installs of Settings › Add-on settings show the same.
import { useEffect, useState } from 'react'
import { elapsedText } from './addonCard'
import './AddonsSection.css'

export default function MaintenanceRunning({ text }: { text: string }) {
  const [since] = useState(() => Date.now())
  const [now, setNow] = useState(since)
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1_000)
    return () => clearInterval(timer)
  }, [])
  return (
    <div className="addon-running" data-testid="addon-running">
      <span className="addon-running-text" data-testid="addon-running-text">
        {text}
      </span>
      <div className="addon-bar" role="progressbar" aria-label={text}>
        <div className="addon-bar-fill" />
      </div>
      <span className="addon-elapsed" data-testid="addon-elapsed">
        {elapsedText(now - since)}
      </span>
    </div>
  )
}
