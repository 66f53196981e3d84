import { useState } from 'react'
import { mediaUrl } from '../api/client'

// A cover, or a neutral placeholder (`${testId}-empty`) when there is none or it does not load (a legacy bare
// thumbnail URL is refused, for one).
export function Cover({ url, className, testId }: { url: string | null; className: string; testId: string }) {
  const [failed, setFailed] = useState<string | null>(null)
  if (url === null || failed === url)
    return <span className={`${className} ${testId}-empty`} data-testid={`${testId}-empty`} aria-hidden="true" />
  return <img className={className} data-testid={testId} src={mediaUrl(url)} alt="" loading="lazy" onError={() => setFailed(url)} />
}
