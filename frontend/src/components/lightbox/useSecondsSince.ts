import { useEffect, useState } from 'react'

// Whole seconds since `since` (a Date.now() value), counted up four times a second while a wait is shown.
export function useSecondsSince(since: number): number {
  const [now, setNow] = useState(since)
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 250)
    return () => clearInterval(timer)
  }, [])
  return Math.max(0, Math.floor((now - since) / 1000))
}
