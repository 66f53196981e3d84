import { describe, expect, it } from 'vitest'
import { tagListQuery, type TagListFilters } from '../../api/tags'
import { replaceWordAtCaret, tidyTagList, withTag, wordAtCaret } from './tagWords'

// The caret is written as "|" in the texts below.
const split = (marked: string) => ({ text: marked.replace('|', ''), caret: marked.indexOf('|') })

describe('the word at the caret', () => {
  it.each([
    ['blu|', 'blu'],
    ['|blue', 'blue'],
    ['cat, blu|', 'blu'],
    ['cat, bl|u, dog', 'blu'],
    ['cat,|dog', 'dog'],
    ['cat|,dog', 'cat'],
    ['cat, |', ''],
    ['  light blue |', 'light blue'],
    ['', ''],
  ])('in %j is %j', (marked, word) => {
    const { text, caret } = split(marked)
    expect(wordAtCaret(text, caret).word).toBe(word)
  })
})

describe('a chosen tag', () => {
  it.each([
    ['blu|', 'blue_eyes', 'blue_eyes, |'],
    ['cat, blu|', 'blue_eyes', 'cat, blue_eyes, |'],
    ['cat,blu|', 'blue_eyes', 'cat, blue_eyes, |'],
    ['red, bl|u, green', 'blue_eyes', 'red, blue_eyes, |green'],
    ['|re, green', 'red', 'red, |green'],
    ['cat, |', 'dog', 'cat, dog, |'],
  ])('in %j: %s takes the word’s place and the caret goes after it: %j', (marked, name, expected) => {
    const { text, caret } = split(marked)
    const result = replaceWordAtCaret(text, caret, name)
    expect(result.text.slice(0, result.caret) + '|' + result.text.slice(result.caret)).toBe(expected)
  })
})

describe('the tag list the filter sends', () => {
  it.each([
    ['blue_eyes, ', 'blue_eyes'],
    [' a ,, b ,', 'a, b'],
    ['', ''],
  ])('%j is sent as %j', (text, sent) => expect(tidyTagList(text)).toBe(sent))

  it.each([
    [undefined, 'cat', 'cat'],
    ['dog', 'cat', 'dog, cat'],
    ['dog, cat,', 'cat', 'dog, cat'],
  ])('%j with %s added is %j', (text, name, expected) => expect(withTag(text, name)).toBe(expected))
})

describe("the Tags panel's list request", () => {
  const first: TagListFilters = { q: '', category: '', sort: 'count', page: 1 }
  it.each<[Partial<TagListFilters>, string]>([
    [{}, '?sort=count&page=1&per_page=100'],
    [{ q: ' Blue Eyes ' }, '?q=Blue+Eyes&sort=count&page=1&per_page=100'],
    [{ q: '100%_cotton' }, '?q=100%25_cotton&sort=count&page=1&per_page=100'],
    [{ category: 'artist', sort: 'name' }, '?category=artist&sort=name&page=1&per_page=100'],
    [{ sort: 'newest', page: 3 }, '?sort=newest&page=3&per_page=100'],
    [{ page: 0 }, '?sort=count&page=1&per_page=100'],
  ])('%j asks %s', (change, query) => expect(tagListQuery({ ...first, ...change })).toBe(query))
})
