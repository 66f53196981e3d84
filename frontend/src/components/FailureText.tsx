// A failure that carries an outside tool's own output (pip, ffmpeg): the program words such a failure with what
// happened on its first line and the tool's text, unchanged, on the lines after it. The first line is what a person
// reads; the tool's text stays one click away, behind a details control, in a clipped box.
import type { SyntheticEvent } from 'react'
import './FailureText.css'

export interface Failure {
  summary: string
  // The tool's own output; null when the failure has none.
  details: string | null
}

export function splitFailure(text: string): Failure {
  const end = text.indexOf('\n')
  if (end < 0) return { summary: text, details: null }
  const details = text.slice(end + 1).trim()
  return { summary: text.slice(0, end).trim(), details: details === '' ? null : details }
}

interface FailureDetailsProps {
  details: string
  // Told when the control is opened or closed.
  onToggle?: (open: boolean) => void
}

export function FailureDetails({ details, onToggle }: FailureDetailsProps) {
  // A click on the control is its own, not one on what holds it (a toast goes away when clicked).
  const keep = (event: SyntheticEvent) => event.stopPropagation()
  return (
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions -- only keeps the click from the toast; the summary is the control
    <details className="failure-details" data-testid="failure-details" onClick={keep} onToggle={(event) => onToggle?.(event.currentTarget.open)}>
      <summary>Details</summary>
      <pre className="failure-output" data-testid="failure-output">
        {details}
      </pre>
    </details>
  )
}

interface FailureTextProps {
  text: string
  className?: string
  testId?: string
  role?: 'alert'
}

// The failure's first line, and its tool output behind the details control.
export function FailureText({ text, className, testId, role }: FailureTextProps) {
  const { summary, details } = splitFailure(text)
  return (
    <div className={className} data-testid={testId} role={role}>
      <span className="failure-summary" data-testid="failure-summary">
        {summary}
      </span>
      {details !== null && <FailureDetails details={details} />}
    </div>
  )
}
