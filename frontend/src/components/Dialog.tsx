// A small modal dialog over the page: a title, what it asks, and its buttons. The keyboard moves into it when it
// opens (to `initialFocus`, else its first control) and stays there (Tab goes round its controls), Escape and a
// click beside it close it, and the control that opened it gets the keyboard back. ConfirmDialog is the common
// case: a question answered by a confirming button or Cancel.
import { useEffect, useId, useRef, type FormEvent, type KeyboardEvent, type ReactNode, type RefObject } from 'react'
import './Dialog.css'

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex="0"]'

interface DialogProps {
  title: string
  onClose: () => void
  children: ReactNode
  // The buttons at the foot.
  actions: ReactNode
  // Given: the dialog is a form, submitted by Enter and by its submit button.
  onSubmit?: () => void
  initialFocus?: RefObject<HTMLElement | null>
  // While a request runs the dialog stays as it is: neither Escape nor a click beside it closes it.
  busy?: boolean
  testId?: string
}

export function Dialog({ title, onClose, children, actions, onSubmit, initialFocus, busy = false, testId }: DialogProps) {
  const box = useRef<HTMLDivElement>(null)
  const titleId = useId()
  const bodyId = useId()
  const latest = useRef({ onClose, busy })
  useEffect(() => {
    latest.current = { onClose, busy }
  })

  // The keyboard comes in when the dialog opens, goes back where it was when it closes, and whatever takes it
  // outside meanwhile (a click on the page behind, a script) hands it back.
  useEffect(() => {
    const element = box.current
    if (!element) return
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
    const first = initialFocus?.current ?? element.querySelector<HTMLElement>(FOCUSABLE) ?? element
    first.focus({ preventScroll: true })
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !element.contains(event.target)) element.focus({ preventScroll: true })
    }
    document.addEventListener('focusin', onFocusIn)
    return () => {
      document.removeEventListener('focusin', onFocusIn)
      if (opener?.isConnected) opener.focus({ preventScroll: true })
    }
    // Only when it opens: a later render keeps the focus where the user put it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault()
      event.stopPropagation()
      if (!latest.current.busy) latest.current.onClose()
      return
    }
    if (event.key !== 'Tab' || !box.current) return
    const stops = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)]
    if (stops.length === 0) {
      event.preventDefault()
      return
    }
    const first = stops[0]
    const last = stops[stops.length - 1]
    const current = document.activeElement
    if (event.shiftKey && (current === first || current === box.current)) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && current === last) {
      event.preventDefault()
      first.focus()
    }
  }

  const submit = (event: FormEvent) => {
    event.preventDefault()
    if (!busy) onSubmit?.()
  }

  const content = (
    <>
      <h2 className="dialog-title" id={titleId}>
        {title}
      </h2>
      <div className="dialog-body" id={bodyId}>
        {children}
      </div>
      <div className="dialog-actions">{actions}</div>
    </>
  )

  return (
    // The backdrop is no control: a click on it is the pointer's way of cancelling, which Escape gives the keyboard.
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- see above
    <div
      className="dialog-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget && !busy) onClose()
      }}
    >
      {/* The dialog holds the keyboard: Escape and Tab are its own, whichever of its controls has the focus. */}
      {/* eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- see above */}
      <div
        ref={box}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        aria-busy={busy}
        tabIndex={-1}
        data-testid={testId}
        onKeyDown={onKeyDown}
      >
        {onSubmit ? <form onSubmit={submit}>{content}</form> : content}
      </div>
    </div>
  )
}

interface ConfirmDialogProps {
  title: string
  children: ReactNode
  confirmLabel: string
  onConfirm: () => void
  onCancel: () => void
  busy?: boolean
  // The confirmed action destroys something: its button says so by its colour.
  danger?: boolean
  testId?: string
}

export function ConfirmDialog({ title, children, confirmLabel, onConfirm, onCancel, busy = false, danger = false, testId }: ConfirmDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null)
  return (
    <Dialog
      title={title}
      onClose={onCancel}
      busy={busy}
      testId={testId}
      // A destructive question starts on Cancel: Enter pressed out of habit changes nothing.
      initialFocus={danger ? cancel : undefined}
      actions={
        <>
          <button ref={cancel} type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            className={danger ? 'button button-danger' : 'button button-primary'}
            data-testid="dialog-confirm"
            disabled={busy}
            onClick={onConfirm}
          >
            {confirmLabel}
          </button>
        </>
      }
    >
      {children}
    </Dialog>
  )
}
