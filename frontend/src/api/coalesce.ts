// Bursts of events (a scan imports hundreds of files a second) become few refreshes: a request runs once
// the burst has been quiet for `quietMs`, and at least every `maxWaitMs` while it goes on, so a long
// import still shows progress.
import { useEffect, useRef, useState } from 'react'

export interface Coalescer<T> {
  request(value: T): void
  cancel(): void
}

export interface CoalesceTiming {
  quietMs: number
  maxWaitMs: number
}

export const EVENT_REFRESH_TIMING: CoalesceTiming = { quietMs: 400, maxWaitMs: 1_500 }

// `combine` folds the requests of one burst into the value that `run` gets.
export function createCoalescer<T>(
  combine: (pending: T, next: T) => T,
  run: (value: T) => void,
  { quietMs, maxWaitMs }: CoalesceTiming,
): Coalescer<T> {
  let pending: { value: T } | null = null
  let quietTimer: ReturnType<typeof setTimeout> | undefined
  let maxTimer: ReturnType<typeof setTimeout> | undefined

  const flush = () => {
    clearTimeout(quietTimer)
    clearTimeout(maxTimer)
    quietTimer = maxTimer = undefined
    const due = pending
    pending = null
    if (due) run(due.value)
  }

  return {
    request(value) {
      pending = pending ? { value: combine(pending.value, value) } : { value }
      clearTimeout(quietTimer)
      quietTimer = setTimeout(flush, quietMs)
      if (maxTimer === undefined) maxTimer = setTimeout(flush, maxWaitMs)
    },
    cancel() {
      clearTimeout(quietTimer)
      clearTimeout(maxTimer)
      quietTimer = maxTimer = undefined
      pending = null
    },
  }
}

// A coalescer that lives as long as the component; `run` may change between renders.
export function useCoalescer<T>(
  combine: (pending: T, next: T) => T,
  run: (value: T) => void,
  timing: CoalesceTiming = EVENT_REFRESH_TIMING,
): Coalescer<T> {
  const runRef = useRef(run)
  useEffect(() => {
    runRef.current = run
  }, [run])
  // eslint-disable-next-line react-hooks/refs -- the coalescer reads the ref when a request runs (a timer), not in render
  const [coalescer] = useState(() => createCoalescer(combine, (value) => runRef.current(value), timing))
  useEffect(() => () => coalescer.cancel(), [coalescer])
  return coalescer
}
