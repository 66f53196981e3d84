// The foot of Settings › Directories: a folder registered more than once (in several libraries, or twice in one)
// keeps its first registration; the others go, behind a confirm.
import { useId, useState } from 'react'
import { useRemoveDuplicateDirectories } from '../../../api/directories'
import { ConfirmDialog } from '../../../components/Dialog'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'

export function DuplicateRegistrations() {
  const toast = useToast()
  const headingId = useId()
  const [confirming, setConfirming] = useState(false)
  const dedup = useRemoveDuplicateDirectories({
    onSuccess: (answer) => {
      setConfirming(false)
      toast(answer.message, 'success')
    },
    onError: (error) => {
      setConfirming(false)
      toast(errorMessage(error), 'error')
    },
  })
  return (
    <section className="directory-duplicates" aria-labelledby={headingId}>
      <h3 id={headingId}>Duplicate registrations</h3>
      <p className="view-purpose">
        A folder registered in more than one library, or twice in one, is kept once: the registration of the first
        library (the primary one first) stays.
      </p>
      <button className="button" data-testid="directory-dedup" disabled={dedup.isPending} onClick={() => setConfirming(true)}>
        Remove duplicate registrations…
      </button>
      {confirming && (
        <ConfirmDialog
          title="Remove duplicate registrations?"
          confirmLabel="Remove duplicates"
          danger
          busy={dedup.isPending}
          testId="dedup-dialog"
          onConfirm={() => dedup.mutate()}
          onCancel={() => setConfirming(false)}
        >
          <p>
            Every folder registered more than once keeps one registration; the others leave their libraries with their
            records. The files on disk stay where they are.
          </p>
        </ConfirmDialog>
      )}
    </section>
  )
}
