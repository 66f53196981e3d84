// A text or number field that hands its value over once typing pauses (or on Enter), not per key.
import { useEffect, useRef, useState, type InputHTMLAttributes } from 'react'

const DEBOUNCE_MS = 350

type DebouncedInputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange'> & {
  value: string
  onCommit: (value: string) => void
}

export function DebouncedInput({ value, onCommit, onKeyDown, ...rest }: DebouncedInputProps) {
  const [text, setText] = useState(value)
  // A change from outside (a cleared filter, the back button) shows in the field.
  const [outside, setOutside] = useState(value)
  if (value !== outside) {
    setOutside(value)
    setText(value)
  }
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const commit = useRef(onCommit)
  useEffect(() => {
    commit.current = onCommit
  }, [onCommit])
  useEffect(() => () => clearTimeout(timer.current), [])

  return (
    <input
      {...rest}
      value={text}
      onChange={(event) => {
        const next = event.target.value
        setText(next)
        clearTimeout(timer.current)
        timer.current = setTimeout(() => commit.current(next), DEBOUNCE_MS)
      }}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          clearTimeout(timer.current)
          commit.current(text)
        }
        onKeyDown?.(event)
      }}
    />
  )
}
