// Short messages over every view.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react'
import './Toasts.css'

export type ToastKind = 'info' | 'success' | 'error'
type ShowToast = (text: string, kind?: ToastKind) => void

interface Toast {
  id: number
  text: string
  kind: ToastKind
}

const TOAST_LIFETIME_MS = 5_000

const ToastContext = createContext<ShowToast>(() => {})

export function useToast(): ShowToast {
  return useContext(ToastContext)
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([])
  const nextId = useRef(1)
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>())

  const dismiss = useCallback((id: number) => setToasts((list) => list.filter((toast) => toast.id !== id)), [])

  const show = useCallback<ShowToast>(
    (text, kind = 'info') => {
      const id = nextId.current++
      setToasts((list) => [...list, { id, text, kind }])
      const timer = setTimeout(() => {
        timers.current.delete(timer)
        dismiss(id)
      }, TOAST_LIFETIME_MS)
      timers.current.add(timer)
    },
    [dismiss],
  )

  useEffect(() => {
    const pending = timers.current
    return () => pending.forEach(clearTimeout)
  }, [])

  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="toast-area" data-testid="toast-area" aria-live="polite">
        {toasts.map((toast) => (
          // A toast goes by itself; a click only sends it sooner, so the keyboard needs no counterpart.
          // eslint-disable-next-line jsx-a11y/click-events-have-key-events -- see above
          <div
            key={toast.id}
            className={`toast toast-${toast.kind}`}
            data-testid="toast"
            role={toast.kind === 'error' ? 'alert' : 'status'}
            onClick={() => dismiss(toast.id)}
          >
            {toast.text}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  )
}
