import { QueryClientProvider } from '@tanstack/react-query'
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { createQueryClient } from '../../api/queryClient'
import type { TagSuggestion } from '../../api/tags'
import { fakeServer, type FakeRequest } from '../../testing/fakeServer'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'
import { TagInput } from './TagInput'

const SUGGESTIONS: Record<string, TagSuggestion[]> = {
  blu: [
    { name: 'blue_eyes_closed', category: 'general', post_count: 9 },
    { name: 'blue_eyes', category: 'character', post_count: 5 },
    { name: 'light_blue_eyes', category: 'artist', post_count: 1234 },
  ],
  gr: [{ name: 'green', category: 'meta', post_count: 2 }],
}

function serveSuggestions() {
  fakeServer().answer({ 'GET /api/tags/autocomplete': ({ query }) => SUGGESTIONS[query.get('q') ?? ''] ?? [] })
}

const suggestionRequests = () => fakeServer().requestsTo('GET', '/api/tags/autocomplete')

function renderInput(value = '') {
  const onCommit = vi.fn()
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TagInput value={value} onCommit={onCommit} aria-label="Tags" data-testid="filter-tags" />
    </QueryClientProvider>,
  )
  const input = screen.getByTestId('filter-tags') as HTMLInputElement
  act(() => input.focus())
  return { input, onCommit }
}

// Types `text` with the caret at "|" (at the end when there is none).
function type(input: HTMLInputElement, marked: string) {
  const caret = marked.includes('|') ? marked.indexOf('|') : marked.length
  const text = marked.replace('|', '')
  fireEvent.change(input, { target: { value: text } })
  input.setSelectionRange(caret, caret)
  fireEvent.select(input)
}

const options = () => screen.queryAllByTestId('tag-suggestion')
const highlighted = () => options().findIndex((option) => option.getAttribute('aria-selected') === 'true')

describe('a tag field', () => {
  it('suggests names for the word at the caret, with category and count, the first highlighted', async () => {
    serveSuggestions()
    const { input } = renderInput()
    type(input, 'red, bl|u, green')
    await waitFor(() => expect(options()).toHaveLength(3))
    expect(suggestionRequests().map((request) => request.query.toString())).toEqual(['q=blu&limit=10'])
    expect(options().map((option) => option.dataset.category)).toEqual(['general', 'character', 'artist'])
    expect(within(options()[2]).getByText('light_blue_eyes')).toBeTruthy()
    expect(within(options()[2]).getByText('1,234')).toBeTruthy()

    expect(input.getAttribute('role')).toBe('combobox')
    expect(input.getAttribute('aria-expanded')).toBe('true')
    expect(screen.getByRole('listbox').id).toBe(input.getAttribute('aria-controls'))
    expect(highlighted()).toBe(0)
    expect(input.getAttribute('aria-activedescendant')).toBe(options()[0].id)
  })

  it.each([
    ['Enter after Down', ['ArrowDown', 'Enter'], 'red, blue_eyes, |green', 'red, blue_eyes, green'],
    ['Tab', ['Tab'], 'red, blue_eyes_closed, |green', 'red, blue_eyes_closed, green'],
    ['Enter after Up (round to the last)', ['ArrowUp', 'Enter'], 'red, light_blue_eyes, |green', 'red, light_blue_eyes, green'],
    ['Enter after Down, Down, Down (round to the first)', ['ArrowDown', 'ArrowDown', 'ArrowDown', 'Enter'], 'red, blue_eyes_closed, |green', 'red, blue_eyes_closed, green'],
  ])('%s takes the highlighted name in place of the word and hands the field over', async (_, keys, shown, committed) => {
    serveSuggestions()
    const { input, onCommit } = renderInput()
    type(input, 'red, blu|, green')
    await waitFor(() => expect(options()).toHaveLength(3))
    // On a slow machine the typed text's own commit (after its pause) may come before the suggestions; only the
    // key's commit is checked here.
    onCommit.mockClear()
    for (const key of keys) fireEvent.keyDown(input, { key })
    expect(input.value.slice(0, input.selectionStart!) + '|' + input.value.slice(input.selectionStart!)).toBe(shown)
    expect(onCommit).toHaveBeenCalledTimes(1)
    expect(onCommit).toHaveBeenCalledWith(committed)
    expect(options()).toHaveLength(0)
    expect(input.getAttribute('aria-expanded')).toBe('false')
  })

  it('a click on a suggestion takes it', async () => {
    serveSuggestions()
    const { input, onCommit } = renderInput()
    type(input, 'gr')
    await waitFor(() => expect(options()).toHaveLength(1))
    fireEvent.mouseDown(options()[0])
    fireEvent.click(options()[0])
    expect(input.value).toBe('green, ')
    expect(onCommit).toHaveBeenCalledWith('green')
  })

  it('Escape closes the list until the next keystroke; Enter then hands over the text as typed', async () => {
    serveSuggestions()
    const { input, onCommit } = renderInput()
    type(input, 'gr')
    await waitFor(() => expect(options()).toHaveLength(1))
    onCommit.mockClear()
    fireEvent.keyDown(input, { key: 'Escape' })
    expect(options()).toHaveLength(0)
    expect(onCommit).not.toHaveBeenCalled()

    fireEvent.keyDown(input, { key: 'Enter' })
    expect(input.value).toBe('gr')
    expect(onCommit).toHaveBeenCalledWith('gr')

    type(input, 'blu')
    await waitFor(() => expect(options()).toHaveLength(3))
  })

  it('drops an answer to an older keystroke that arrives after the newer one', async () => {
    let releaseOld: (answer: TagSuggestion[]) => void = () => {}
    fakeServer().answer({
      'GET /api/tags/autocomplete': ({ query }: FakeRequest) =>
        query.get('q') === 'b'
          ? new Promise<TagSuggestion[]>((resolve) => (releaseOld = resolve))
          : SUGGESTIONS[query.get('q') ?? ''],
    })
    const { input } = renderInput()
    type(input, 'b')
    await waitFor(() => expect(suggestionRequests()).toHaveLength(1))
    type(input, 'blu')
    await waitFor(() => expect(options()).toHaveLength(3))
    await act(async () => releaseOld([{ name: 'black', category: 'general', post_count: 99 }]))
    expect(options().map((option) => option.textContent)).not.toContain('black')
    expect(options()).toHaveLength(3)
    expect(suggestionRequests().map((request) => request.query.get('q'))).toEqual(['b', 'blu'])
  })

  it('keeps typing that went on while its last hand-over came back, and takes a change from outside', async () => {
    serveSuggestions()
    const onCommit = vi.fn()
    const client = createQueryClient()
    const field = (value: string) => (
      <QueryClientProvider client={client}>
        <TagInput value={value} onCommit={onCommit} aria-label="Tags" data-testid="filter-tags" />
      </QueryClientProvider>
    )
    const { rerender } = render(field(''))
    const input = screen.getByTestId('filter-tags') as HTMLInputElement
    act(() => input.focus())
    type(input, 'b')
    await waitFor(() => expect(onCommit).toHaveBeenCalledWith('b'))
    type(input, 'blu')
    // The address answers the first hand-over only now.
    rerender(field('b'))
    expect(input.value).toBe('blu')
    await waitFor(() => expect(options()).toHaveLength(3))
    rerender(field('cat'))
    expect(input.value).toBe('cat')
    expect(options()).toHaveLength(0)
  })

  it('asks nothing for an empty word', async () => {
    serveSuggestions()
    const { input, onCommit } = renderInput()
    type(input, 'cat, ')
    await waitFor(() => expect(onCommit).toHaveBeenCalledWith('cat'))
    expect(suggestionRequests()).toHaveLength(0)
  })
})

describe("the gallery's tag fields", () => {
  it.each([
    ['filter-tags', 'tags'],
    ['filter-exclude-tags', 'exclude_tags'],
  ])('%s: a picked suggestion goes into the address and the list request at once', async (testId, key) => {
    const restore = giveGridAViewport()
    try {
      serveSuggestions()
      const { router } = renderPage('/?tags=cat')
      const input = (await screen.findByTestId(testId)) as HTMLInputElement
      act(() => input.focus())
      type(input, key === 'tags' ? 'cat, blu' : 'blu')
      await waitFor(() => expect(options()).toHaveLength(3))
      fireEvent.keyDown(input, { key: 'Enter' })
      const expected = key === 'tags' ? 'cat, blue_eyes_closed' : 'blue_eyes_closed'
      await waitFor(() => expect(new URLSearchParams(router.state.location.search).get(key)).toBe(expected))
      await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/images').at(-1)!.query.get(key)).toBe(expected))
      // The field keeps the ", " it added, ready for the next word.
      expect(input.value).toBe(`${expected}, `)
    } finally {
      restore()
    }
  })
})
