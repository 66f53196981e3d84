// Auto-advance after a video ends: a countdown over the stage of the stored delay, then the next item; Cancel
// stays on the ended video. Off in the video settings, or on the last item, nothing is shown.
import { useEffect, useState } from 'react'
import { useVideoPlayback } from '../../api/settings'

interface CountdownProps {
  seconds: number
  onDone: () => void
  onCancel: () => void
}

function Countdown({ seconds, onDone, onCancel }: CountdownProps) {
  const [left, setLeft] = useState(seconds)
  useEffect(() => {
    const timer = setInterval(() => setLeft((value) => Math.max(0, value - 1)), 1000)
    return () => clearInterval(timer)
  }, [])
  useEffect(() => {
    if (left === 0) onDone()
  }, [left, onDone])
  return (
    <div className="lightbox-auto-advance" data-testid="lightbox-auto-advance" role="status">
      <span>Next in {left} s</span>
      <button className="button" data-testid="lightbox-auto-advance-cancel" onClick={onCancel}>
        Cancel
      </button>
    </div>
  )
}

export function AutoAdvance({ onAdvance, onCancel }: { onAdvance: () => void; onCancel: () => void }) {
  const playback = useVideoPlayback()
  if (!playback.data?.auto_advance_enabled) return null
  return <Countdown seconds={playback.data.auto_advance_delay} onDone={onAdvance} onCancel={onCancel} />
}
