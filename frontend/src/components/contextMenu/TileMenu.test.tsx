import { fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import type { ShellApi } from '../../shell/context'
import { imageRecord } from '../../testing/images'
import { fakeServer } from '../../testing/fakeServer'
import { renderInApp } from '../../testing/renderInApp'
import { Tile } from '../../views/gallery/Tile'
import { CANNOT_COPY, COPIED } from './useTileMenu'

function record(filename: string): ImageRecord {
  return imageRecord(7, { filename, file_hash: 'h', url: 'http://127.0.0.1:8790/api/images/7/file' })
}

function fakeShell(copy: () => Promise<{ success: boolean; error?: string }> = async () => ({ success: true })) {
  return {
    copyImageToClipboard: vi.fn(copy),
    showInFolder: vi.fn(async () => null),
    showImageContextMenu: vi.fn(async () => null),
  }
}

function renderTile(filename: string, shell: ReturnType<typeof fakeShell> | null) {
  const open = vi.fn()
  renderInApp(
    <>
      <Tile item={record(filename)} onOpen={() => {}} onOpenItem={open} tabIndex={0} />
      <button data-testid="elsewhere">elsewhere</button>
    </>,
    { shell: shell as unknown as ShellApi | null },
  )
  return { open, tile: screen.getByTestId('gallery-tile') }
}

const entries = () => screen.getAllByRole('menuitem').map((entry) => entry.textContent)

describe('the tile menu', () => {
  it.each([
    // [where, file, entries]
    ['desktop window, PNG', 'a.png', true, ['Open', 'Copy image', 'Show in folder']],
    ['desktop window, video', 'a.mp4', true, ['Open', 'Show in folder']],
    ['desktop window, AVIF (not copyable)', 'a.avif', true, ['Open', 'Show in folder']],
    ['browser', 'a.png', false, ['Open']],
  ])('%s: %j', (_where, filename, desktop, expected) => {
    const shell = desktop ? fakeShell() : null
    const { tile } = renderTile(filename, shell)
    fireEvent.contextMenu(tile, { clientX: 20, clientY: 30 })
    expect(screen.getByRole('menu')).toBeTruthy()
    expect(entries()).toEqual(expected)
    if (shell)
      expect(shell.showImageContextMenu).toHaveBeenCalledWith({
        imageUrl: 'http://127.0.0.1:8790/api/images/7/file',
        filePath: `/pictures/${filename}`,
        isVideo: filename.endsWith('.mp4'),
      })
  })

  it.each([
    ['the context-menu key', { key: 'ContextMenu' }],
    ['Shift+F10', { key: 'F10', shiftKey: true }],
  ])('%s opens it with the first entry focused; arrows move, Escape gives the tile back', (_what, keys) => {
    const { tile } = renderTile('a.png', fakeShell())
    tile.focus()
    fireEvent.keyDown(tile, keys)
    const items = screen.getAllByRole('menuitem')
    expect(document.activeElement).toBe(items[0])
    fireEvent.keyDown(items[0], { key: 'ArrowDown' })
    expect(document.activeElement).toBe(items[1])
    fireEvent.keyDown(items[1], { key: 'ArrowUp' })
    fireEvent.keyDown(items[0], { key: 'ArrowUp' })
    expect(document.activeElement).toBe(items[2])
    fireEvent.keyDown(items[2], { key: 'Escape' })
    expect(screen.queryByRole('menu')).toBeNull()
    expect(document.activeElement).toBe(tile)
  })

  it('Enter chooses Open; a click outside closes with focus on the tile', async () => {
    const { tile, open } = renderTile('a.png', fakeShell())
    fireEvent.keyDown(tile, { key: 'ContextMenu' })
    fireEvent.keyDown(screen.getAllByRole('menuitem')[0], { key: 'Enter' })
    expect(open).toHaveBeenCalledTimes(1)
    expect(screen.queryByRole('menu')).toBeNull()

    fireEvent.contextMenu(tile)
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
    await waitFor(() => expect(document.activeElement).toBe(tile))
    expect(open).toHaveBeenCalledTimes(1)

    // A press on another control leaves the keyboard there.
    fireEvent.contextMenu(tile)
    const elsewhere = screen.getByTestId('elsewhere')
    fireEvent.mouseDown(elsewhere)
    elsewhere.focus()
    expect(screen.queryByRole('menu')).toBeNull()
    // The menu queued its focus check at the press; a timer queued now runs after it.
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(document.activeElement).toBe(elsewhere)
  })

  it('the tile’s name tooltip is away while its menu is open, so it cannot cover the entries', () => {
    const { tile } = renderTile('p239.png', fakeShell())
    expect(tile.getAttribute('title')).toBe('p239.png')
    fireEvent.contextMenu(tile, { clientX: 20, clientY: 30 })
    expect(tile.hasAttribute('title')).toBe(false)
    fireEvent.keyDown(screen.getAllByRole('menuitem')[0], { key: 'Escape' })
    expect(tile.getAttribute('title')).toBe('p239.png')
  })

  it.each([
    ['a copy', async () => ({ success: true }), COPIED],
    ['a refused copy', async () => ({ success: false, error: 'HTTP error: 404 Not Found' }), `${CANNOT_COPY}: HTTP error: 404 Not Found`],
    ['a failed command', async () => Promise.reject(new Error('No clipboard tool available (install wl-copy or xclip)')), `${CANNOT_COPY}: No clipboard tool available (install wl-copy or xclip)`],
  ])('%s shows %j', async (_what, copy, text) => {
    const shell = fakeShell(copy)
    const { tile } = renderTile('a.png', shell)
    fireEvent.contextMenu(tile)
    fireEvent.click(screen.getByTestId('tile-menu-copy'))
    expect(shell.copyImageToClipboard).toHaveBeenCalledWith('http://127.0.0.1:8790/api/images/7/file')
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy())
  })

  it('Show in folder sends the record’s file path', () => {
    const shell = fakeShell()
    const { tile } = renderTile('a.png', shell)
    fireEvent.contextMenu(tile)
    fireEvent.click(screen.getByTestId('tile-menu-show-in-folder'))
    expect(shell.showInFolder).toHaveBeenCalledWith('/pictures/a.png')
  })

  it.each([
    ['an item of the primary library', 'lib-1', ['Open', 'Share…']],
    ['an item of another library', 'lib-2', ['Open']],
  ])('%s: %j, and Share… opens the share dialog', async (_what, library, expected) => {
    const server = fakeServer()
    server.answer({
      'GET /api/libraries': () => ({ libraries: [{ uuid: 'lib-1', name: 'Main', is_primary: true, mounted: true }] }),
    })
    renderInApp(<Tile item={{ ...record('a.png'), library_id: library }} onOpen={() => {}} onOpenItem={() => {}} tabIndex={0} />)
    // The open menu asks which library is the primary one, and follows the answer.
    fireEvent.contextMenu(screen.getByTestId('gallery-tile'))
    await waitFor(() => expect(server.requestsTo('GET', '/api/libraries')).toHaveLength(1))
    await waitFor(() => expect(entries()).toEqual(expected))
    if (expected.includes('Share…')) {
      fireEvent.click(screen.getByTestId('tile-menu-share'))
      expect(await screen.findByTestId('share-dialog')).toBeTruthy()
    }
  })
})
