import { fireEvent, render, screen } from '@testing-library/react'
import { useState } from 'react'
import { describe, expect, it, vi } from 'vitest'
import { ConfirmDialog } from './Dialog'

function Opener({ onConfirm, busy = false }: { onConfirm: () => void; busy?: boolean }) {
  const [open, setOpen] = useState(false)
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <button>Elsewhere</button>
      {open && (
        <ConfirmDialog title="Drop it?" confirmLabel="Drop" danger busy={busy} onConfirm={onConfirm} onCancel={() => setOpen(false)}>
          <p>It goes for good.</p>
        </ConfirmDialog>
      )}
    </>
  )
}

describe('ConfirmDialog', () => {
  it('is a labelled modal dialog that holds the keyboard and gives it back when Escape closes it', () => {
    const onConfirm = vi.fn()
    render(<Opener onConfirm={onConfirm} />)
    const open = screen.getByText('Open')
    open.focus()
    fireEvent.click(open)
    const dialog = screen.getByRole('dialog', { name: 'Drop it?', description: 'It goes for good.' })
    expect(dialog.getAttribute('aria-modal')).toBe('true')
    // A destructive question starts on Cancel.
    const cancel = screen.getByTestId('dialog-cancel')
    const confirm = screen.getByTestId('dialog-confirm')
    expect(document.activeElement).toBe(cancel)

    // Tab goes round the dialog's two buttons; a focus taken outside comes back.
    fireEvent.keyDown(cancel, { key: 'Tab', shiftKey: true })
    expect(document.activeElement).toBe(confirm)
    fireEvent.keyDown(confirm, { key: 'Tab' })
    expect(document.activeElement).toBe(cancel)
    screen.getByText('Elsewhere').focus()
    expect(dialog.contains(document.activeElement)).toBe(true)

    fireEvent.keyDown(dialog, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(open)
    expect(onConfirm).not.toHaveBeenCalled()
  })

  it('stays open while its request runs', () => {
    render(<Opener onConfirm={() => {}} busy />)
    fireEvent.click(screen.getByText('Open'))
    const dialog = screen.getByRole('dialog')
    fireEvent.keyDown(dialog, { key: 'Escape' })
    fireEvent.click(dialog.parentElement!)
    expect(screen.getByRole('dialog')).toBe(dialog)
    expect(screen.getByTestId('dialog-confirm')).toHaveProperty('disabled', true)
  })
})
