// Short messages over every view, read out by screen readers: errors at once (an assertive live region), the
// others when the reader is idle (a polite one). A message may offer one action (Undo), and then stays longer so
// the user can reach it. A failure may carry a tool's own output, shown behind a details control; a toast whose
// details were opened stays until it is clicked.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react'
import { FailureDetails } from './FailureText'
import './Toasts.css'

export type ToastKind = 'info' | 'success' | 'error'

export interface ToastAction {
  label: string
  run: () => void
}

type ShowToast = (text: string, kind?: ToastKind, action?: ToastAction, details?: string | null) => void

interface Toast {
  id: number
  text: string
  kind: ToastKind
  action?: ToastAction
  details?: string | null
}

const TOAST_LIFETIME_MS = 5_000
const ACTION_TOAST_LIFETIME_MS = 10_000

const ToastContext = createContext<ShowToast>(() => {})

export function useToast(): ShowToast {
  return useContext(ToastContext)
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([])
  const nextId = useRef(1)
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>())

  const dismiss = useCallback((id: number) => {
    clearTimeout(timers.current.get(id))
    timers.current.delete(id)
    setToasts((list) => list.filter((toast) => toast.id !== id))
  }, [])

  // Someone reading a tool's output keeps its toast.
  const keep = useCallback((id: number) => {
    clearTimeout(timers.current.get(id))
    timers.current.delete(id)
  }, [])

  const show = useCallback<ShowToast>(
    (text, kind = 'info', action, details = null) => {
      const id = nextId.current++
      setToasts((list) => [...list, { id, text, kind, action, details }])
      const timer = setTimeout(() => dismiss(id), action ? ACTION_TOAST_LIFETIME_MS : TOAST_LIFETIME_MS)
      timers.current.set(id, timer)
    },
    [dismiss],
  )

  const toastElement = (toast: Toast) => (
    // A toast goes by itself; a click only sends it sooner, so the keyboard needs no counterpart.
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- see above
    <div key={toast.id} className={`toast toast-${toast.kind}`} data-testid="toast" onClick={() => dismiss(toast.id)}>
      <div className="toast-body">
        <span className="toast-text">{toast.text}</span>
        {toast.details && <FailureDetails details={toast.details} onToggle={(open) => open && keep(toast.id)} />}
      </div>
      {toast.action && (
        <button
          type="button"
          className="button toast-action"
          data-testid="toast-action"
          onClick={(event) => {
            event.stopPropagation()
            dismiss(toast.id)
            toast.action!.run()
          }}
        >
          {toast.action.label}
        </button>
      )}
    </div>
  )

  useEffect(() => {
    const pending = timers.current
    return () => pending.forEach(clearTimeout)
  }, [])

  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="toast-area" data-testid="toast-area">
        {/* The live regions stay in the DOM so readers know them before a toast arrives. */}
        <div className="toast-region" data-testid="toast-region-info" role="status" aria-live="polite">
          {toasts.filter((toast) => toast.kind !== 'error').map(toastElement)}
        </div>
        <div className="toast-region" data-testid="toast-region-error" role="alert" aria-live="assertive">
          {toasts.filter((toast) => toast.kind === 'error').map(toastElement)}
        </div>
      </div>
    </ToastContext.Provider>
  )
}
