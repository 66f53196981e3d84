// The top of Settings › Tasks: queueing the add-ons' work over the primary library. Tagging takes the images
// without tags; age detection takes every image, also those already checked, so it asks first. A button rests
// while its add-on does not run: the tasks would only fail, so the row says where to start it instead.
import { useId, useState } from 'react'
import { Link } from 'react-router'
import { AGE_DETECTOR_ADDON_ID, TAGGER_ADDON_ID, useAddonRunning } from '../../../api/addons'
import {
  ageDetectionQueuedLine,
  taggingQueuedLine,
  useQueueAgeDetection,
  useQueueTagging,
} from '../../../api/maintenance'
import { ConfirmDialog } from '../../../components/Dialog'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'

export const AGE_DETECTION_QUESTION = 'Queue age detection for every image, also those already checked?'

interface ActionProps {
  label: string
  testId: string
  running: boolean
  busy: boolean
  // What to start, and what for, while the add-on does not run.
  addonName: string
  purpose: string
  onClick: () => void
}

function EnrichmentAction({ label, testId, running, busy, addonName, purpose, onClick }: ActionProps) {
  const hintId = useId()
  return (
    <div className="enrichment-action">
      <button
        className="button"
        data-testid={testId}
        disabled={!running || busy}
        aria-describedby={running ? undefined : hintId}
        onClick={onClick}
      >
        {label}
      </button>
      {!running && (
        <span className="enrichment-hint" id={hintId} data-testid={`${testId}-hint`}>
          Start the {addonName} in <Link to="/settings/addons">Settings › Add-ons</Link> to {purpose}
        </span>
      )}
    </div>
  )
}

export function EnrichmentActions() {
  const toast = useToast()
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const taggerRunning = useAddonRunning(TAGGER_ADDON_ID)
  const detectorRunning = useAddonRunning(AGE_DETECTOR_ADDON_ID)
  const [asking, setAsking] = useState(false)
  const tag = useQueueTagging({ onSuccess: (answer) => toast(taggingQueuedLine(answer), 'success'), onError })
  const detect = useQueueAgeDetection({
    onSuccess: (answer) => {
      setAsking(false)
      toast(ageDetectionQueuedLine(answer), 'success')
    },
    onError: (error) => {
      setAsking(false)
      onError(error)
    },
  })
  return (
    <div className="enrichment-actions" data-testid="enrichment-actions">
      <EnrichmentAction
        label="Tag untagged images"
        testId="queue-tag-untagged"
        running={taggerRunning}
        busy={tag.isPending}
        addonName="Auto Tagger"
        purpose="tag images"
        onClick={() => tag.mutate(undefined)}
      />
      <EnrichmentAction
        label="Detect ages"
        testId="queue-detect-ages"
        running={detectorRunning}
        busy={detect.isPending || asking}
        addonName="Age Detector"
        purpose="detect faces and ages"
        onClick={() => setAsking(true)}
      />
      {asking && (
        <ConfirmDialog
          title="Detect ages"
          confirmLabel="Queue age detection"
          busy={detect.isPending}
          testId="detect-ages-dialog"
          onConfirm={() => detect.mutate(undefined)}
          onCancel={() => setAsking(false)}
        >
          {AGE_DETECTION_QUESTION}
        </ConfirmDialog>
      )}
    </div>
  )
}
