// A comma-separated tag field that suggests names for the word at the caret: the library's tags that begin with
// it first, then those that contain it, the most used first. Up and Down move through the list, Enter or Tab
// take the highlighted name (and hand the field over at once), Escape closes the list. Typing alone hands the
// field over once it pauses, as the gallery's other text filters do.
import { useEffect, useId, useLayoutEffect, useRef, useState, type InputHTMLAttributes } from 'react'
import { useTagSuggestions, type TagSuggestion } from '../../api/tags'
import { formatNumber } from '../../format'
import { replaceWordAtCaret, tidyTagList, wordAtCaret } from './tagWords'
import '../../components/tags/tagCategory.css'
import './TagInput.css'

const COMMIT_MS = 350
const SUGGEST_MS = 150
const NO_SUGGESTIONS: TagSuggestion[] = []

type TagInputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onKeyDown' | 'role'> & {
  value: string
  onCommit: (value: string) => void
  'data-testid': string
}

export function TagInput({ value, onCommit, className, ...rest }: TagInputProps) {
  const testId = rest['data-testid']
  const listId = useId()
  const input = useRef<HTMLInputElement>(null)
  const [text, setText] = useState(value)
  const [caret, setCaret] = useState(value.length)
  const [focused, setFocused] = useState(false)
  // Only typing opens the list: not the focus, nor a value set from outside; Escape closes it until the next
  // keystroke.
  const [dismissed, setDismissed] = useState(true)
  // A change from outside (a cleared filter, the back button, a tag picked in the Tags panel) shows in the
  // field; the field's own commit, tidied, does not undo the ", " just typed.
  // What the field last handed over comes back as `value` some time later (through the address, say); by then the
  // user may have typed on, and that late echo must not take the newer letters away.
  const [handedOver, setHandedOver] = useState<string | null>(null)
  const [outside, setOutside] = useState(value)
  if (value !== outside) {
    setOutside(value)
    const echo = handedOver !== null && tidyTagList(value) === handedOver
    if (!echo) {
      setHandedOver(null)
      if (tidyTagList(text) !== tidyTagList(value)) {
        setText(value)
        setCaret(value.length)
        setDismissed(true)
      }
    }
  }

  const commitTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const commit = useRef(onCommit)
  useEffect(() => {
    commit.current = onCommit
  }, [onCommit])
  useEffect(() => () => clearTimeout(commitTimer.current), [])
  const handOver = (next: string) => {
    const tidy = tidyTagList(next)
    setHandedOver(tidy)
    commit.current(tidy)
  }
  const commitNow = (next: string) => {
    clearTimeout(commitTimer.current)
    handOver(next)
  }

  // The word asked about follows the typed one once typing pauses.
  const { word } = wordAtCaret(text, caret)
  const wanted = focused && !dismissed ? word : ''
  const [asked, setAsked] = useState('')
  useEffect(() => {
    const timer = setTimeout(() => setAsked(wanted), SUGGEST_MS)
    return () => clearTimeout(timer)
  }, [wanted])
  const answer = useTagSuggestions(asked)
  const suggestions: TagSuggestion[] = wanted !== '' && asked === wanted && answer.data ? answer.data : NO_SUGGESTIONS
  const open = suggestions.length > 0
  const [highlight, setHighlight] = useState(0)
  // A new list starts with its first suggestion highlighted.
  const [shownList, setShownList] = useState(suggestions)
  if (shownList !== suggestions) {
    setShownList(suggestions)
    setHighlight(0)
  }

  // The caret goes after the ", " that follows a picked name.
  const placeCaret = useRef<number | null>(null)
  useLayoutEffect(() => {
    if (placeCaret.current === null) return
    input.current?.setSelectionRange(placeCaret.current, placeCaret.current)
    placeCaret.current = null
  })

  const accept = (suggestion: TagSuggestion) => {
    const next = replaceWordAtCaret(text, caret, suggestion.name)
    setText(next.text)
    setCaret(next.caret)
    placeCaret.current = next.caret
    commitNow(next.text)
  }

  const optionId = (index: number) => `${listId}-option-${index}`
  const readCaret = (element: HTMLInputElement) => setCaret(element.selectionStart ?? element.value.length)

  return (
    <span className={className ? `tag-input ${className}` : 'tag-input'}>
      <input
        {...rest}
        ref={input}
        type="text"
        role="combobox"
        autoComplete="off"
        aria-autocomplete="list"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open ? optionId(highlight) : undefined}
        value={text}
        onFocus={() => setFocused(true)}
        onBlur={() => {
          setFocused(false)
          setDismissed(true)
        }}
        onSelect={(event) => readCaret(event.currentTarget)}
        onChange={(event) => {
          const next = event.target.value
          setText(next)
          readCaret(event.target)
          setDismissed(false)
          clearTimeout(commitTimer.current)
          commitTimer.current = setTimeout(() => handOver(next), COMMIT_MS)
        }}
        onKeyDown={(event) => {
          if (open && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
            event.preventDefault()
            const step = event.key === 'ArrowDown' ? 1 : -1
            setHighlight((current) => (current + step + suggestions.length) % suggestions.length)
          } else if (open && (event.key === 'Enter' || event.key === 'Tab')) {
            event.preventDefault()
            accept(suggestions[Math.min(highlight, suggestions.length - 1)])
          } else if (open && event.key === 'Escape') {
            // The list closes; nothing around the field (a dialog, a panel) takes the key as well.
            event.preventDefault()
            event.stopPropagation()
            setDismissed(true)
          } else if (event.key === 'Enter') {
            commitNow(text)
          }
        }}
      />
      <ul id={listId} className="tag-suggestions" role="listbox" aria-label="Tag suggestions" hidden={!open} data-testid={`${testId}-suggestions`}>
        {open &&
          suggestions.map((suggestion, index) => (
            // The field keeps the keyboard (Up, Down, Enter); the pointer picks with a click.
            // eslint-disable-next-line jsx-a11y/click-events-have-key-events
            <li
              key={suggestion.name}
              id={optionId(index)}
              role="option"
              aria-selected={index === highlight}
              className={index === highlight ? 'tag-suggestion active' : 'tag-suggestion'}
              data-testid="tag-suggestion"
              data-category={suggestion.category}
              // The field keeps the focus, so the list stays until the click lands.
              onMouseDown={(event) => event.preventDefault()}
              onMouseEnter={() => setHighlight(index)}
              onClick={() => accept(suggestion)}
            >
              <span className="tag-swatch" title={suggestion.category} />
              <span className="tag-suggestion-name">{suggestion.name}</span>
              <span className="tag-suggestion-count">{formatNumber(suggestion.post_count)}</span>
            </li>
          ))}
      </ul>
    </span>
  )
}
