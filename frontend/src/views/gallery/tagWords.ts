// The words of a comma-separated tag field: which one the caret is in, and putting a chosen tag in its place.

export interface CaretWord {
  // The word without the blanks around it ("" when the caret sits in an empty place).
  word: string
  // The part of the text between the commas around the caret.
  start: number
  end: number
}

export function wordAtCaret(text: string, caret: number): CaretWord {
  const at = Math.max(0, Math.min(caret, text.length))
  const start = text.lastIndexOf(',', at - 1) + 1
  const next = text.indexOf(',', at)
  const end = next < 0 ? text.length : next
  return { word: text.slice(start, end).trim(), start, end }
}

// The text with the word at the caret replaced by `name` and followed by ", ", and the caret after that.
export function replaceWordAtCaret(text: string, caret: number, name: string): { text: string; caret: number } {
  const { start, end } = wordAtCaret(text, caret)
  const before = text.slice(0, start) + (start > 0 ? ' ' : '') + name + ', '
  const after = text.slice(end + 1).trimStart()
  return { text: before + after, caret: before.length }
}

// The tags as the filter sends them: each word trimmed, empty ones left out.
export function tidyTagList(text: string): string {
  return text
    .split(',')
    .map((word) => word.trim())
    .filter((word) => word !== '')
    .join(', ')
}

// The text with one more tag at its end (nothing changes when the tag is there already).
export function withTag(text: string | undefined, name: string): string {
  const words = tidyTagList(text ?? '').split(', ').filter((word) => word !== '')
  return words.includes(name) ? words.join(', ') : [...words, name].join(', ')
}
