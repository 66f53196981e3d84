import { describe, expect, it } from 'vitest'
import { canCopyImage, menuKeyAction, opensContextMenu } from './menuKeys'

describe('keys that open the tile menu', () => {
  it.each([
    [{ key: 'ContextMenu', shiftKey: false }, true],
    [{ key: 'F10', shiftKey: true }, true],
    [{ key: 'F10', shiftKey: false }, false],
    [{ key: 'F10', shiftKey: true, ctrlKey: true }, false],
    [{ key: 'Enter', shiftKey: true }, false],
    [{ key: ' ', shiftKey: false }, false],
  ])('%j opens it: %s', (event, opens) => {
    expect(opensContextMenu(event)).toBe(opens)
  })
})

describe('keys in the menu', () => {
  it.each([
    // [key, focused entry, entries, action]
    ['ArrowDown', -1, 3, { type: 'move', index: 0 }],
    ['ArrowDown', 0, 3, { type: 'move', index: 1 }],
    ['ArrowDown', 2, 3, { type: 'move', index: 0 }],
    ['ArrowUp', 0, 3, { type: 'move', index: 2 }],
    ['ArrowUp', -1, 3, { type: 'move', index: 2 }],
    ['ArrowUp', 2, 3, { type: 'move', index: 1 }],
    ['Home', 2, 3, { type: 'move', index: 0 }],
    ['End', 0, 3, { type: 'move', index: 2 }],
    ['Enter', 1, 3, { type: 'choose', index: 1 }],
    [' ', 2, 3, { type: 'choose', index: 2 }],
    ['Enter', -1, 3, null],
    ['Escape', 1, 3, { type: 'close' }],
    ['Tab', 1, 3, { type: 'close' }],
    ['a', 1, 3, null],
    ['ArrowDown', -1, 0, null],
    ['Escape', -1, 0, { type: 'close' }],
  ])('%j on entry %d of %d', (key, index, count, action) => {
    expect(menuKeyAction(key, index, count)).toEqual(action)
  })
})

describe('copyable items', () => {
  it.each([
    ['a.png', true],
    ['a.JPG', true],
    ['a.jpeg', true],
    ['a.gif', true],
    ['a.webp', true],
    ['a.avif', false],
    ['a.tiff', false],
    ['a.mp4', false],
    ['png', false],
  ])('%s: %s', (name, copyable) => {
    expect(canCopyImage(name)).toBe(copyable)
  })
})
