// The Info panel's Open in studio: offered when the program says the picture's workflow can be loaded; it opens
// the Create panel and hands the workflow to the studio there.
import { useQuery } from '@tanstack/react-query'
import { useState } from 'react'
import { galleryWorkflowKeys, getGalleryWorkflow } from '../../api/create'
import type { ImageRecord } from '../../api/images'
import { useToast } from '../Toasts'
import { offersOpenInStudio, openInStudio, workflowAddress } from './openInStudio'

// A picture's summary does not change until its file does, and the hash is part of the key.
const SUMMARY_STALE_MS = 60_000

export function OpenInStudioButton({ item, onOpened }: { item: ImageRecord; onOpened?: () => void }) {
  const toast = useToast()
  const address = workflowAddress(item)
  const [busy, setBusy] = useState(false)
  const summary = useQuery({
    queryKey: address ? galleryWorkflowKeys.summary(address) : ['create', 'workflow-summary', null],
    queryFn: () => getGalleryWorkflow(address!, true),
    enabled: address !== null,
    retry: false,
    staleTime: SUMMARY_STALE_MS,
  })
  if (address === null || !offersOpenInStudio(summary.data)) return null
  return (
    <button
      type="button"
      className="info-copy info-open-studio"
      data-testid="info-open-in-studio"
      disabled={busy}
      onClick={() => {
        setBusy(true)
        // The lightbox gives way to the panel only once there is a workflow to load; a refusal keeps it open.
        void openInStudio(address, toast)
          .then((handed) => {
            if (handed) onOpened?.()
          })
          .finally(() => setBusy(false))
      }}
    >
      Open in studio
    </button>
  )
}
