// Sharing one library item: a link (and its QR code) that a phone or another computer on the network opens to
// watch it without an account, lasting the time chosen, ended at once by "Stop sharing". The dialog shows the
// item's live link when it has one; a remembered link the server no longer knows is forgotten.
import { QRCodeSVG } from 'qrcode.react'
import { useEffect, useId, useState } from 'react'
import type { ImageRecord } from '../../api/images'
import { displayName, itemKey } from '../../api/images'
import {
  DEFAULT_EXPIRY_SECONDS,
  EXPIRY_CHOICES,
  forgetLink,
  isGone,
  shareLink,
  useCreateShare,
  useLocalNetworkEnabled,
  useNetworkInfo,
  useRememberedLink,
  useShareInfo,
  useStopShare,
} from '../../api/share'
import { errorMessage } from '../../errors'
import { Dialog } from '../Dialog'
import { useToast } from '../Toasts'
import './ShareDialog.css'

export const NO_ADDRESS_NOTE = 'This computer has no network address right now; the link works only here.'
export const NETWORK_OFF_NOTE = 'Other devices can open this link once local network access is on (Settings › Network).'
export const LINK_REVOKED = 'Link revoked'

export function expiryText(expiresAt: string): string {
  const when = new Date(expiresAt)
  return Number.isNaN(when.getTime()) ? `Expires ${expiresAt}` : `Expires ${when.toLocaleString()}`
}

interface ShareDialogProps {
  item: Pick<ImageRecord, 'id' | 'directory_id' | 'library_id' | 'filename' | 'original_filename'>
  onClose: () => void
}

export function ShareDialog({ item, onClose }: ShareDialogProps) {
  const toast = useToast()
  const key = itemKey(item)
  const link = useRememberedLink(key)
  const [expiresIn, setExpiresIn] = useState<number>(DEFAULT_EXPIRY_SECONDS)
  const expiryName = useId()
  const network = useNetworkInfo()
  const localNetwork = useLocalNetworkEnabled()
  // A remembered link is checked once the dialog shows it: the server may have ended it meanwhile.
  const info = useShareInfo(link?.token ?? null)
  const infoGone = info.isError && isGone(info.error)
  useEffect(() => {
    if (link && infoGone) forgetLink(key, link.token)
  }, [infoGone, key, link])
  const create = useCreateShare({ onError: (error) => toast(errorMessage(error), 'error') })
  const stop = useStopShare({
    onSuccess: () => toast(LINK_REVOKED, 'success'),
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const busy = create.isPending || stop.isPending
  // The link names this computer as other devices reach it, once the server has said how.
  const address = link && network.data ? shareLink(network.data, link.share_url) : null
  const copy = (text: string) => {
    void navigator.clipboard.writeText(text).then(
      () => toast('Copied', 'success'),
      (error: unknown) => toast(errorMessage(error), 'error'),
    )
  }

  return (
    <Dialog
      title={`Share ${displayName(item)}`}
      onClose={onClose}
      busy={busy}
      testId="share-dialog"
      actions={
        <>
          <button type="button" className="button" data-testid="share-close" disabled={busy} onClick={onClose}>
            Close
          </button>
          {link ? (
            <button
              type="button"
              className="button button-danger"
              data-testid="share-stop"
              disabled={busy}
              onClick={() => stop.mutate({ key, token: link.token })}
            >
              Stop sharing
            </button>
          ) : (
            <button
              type="button"
              className="button button-primary"
              data-testid="share-create"
              disabled={busy}
              onClick={() =>
                create.mutate({ key, image_id: item.id, directory_id: item.directory_id, expires_in: expiresIn })
              }
            >
              Create link
            </button>
          )}
        </>
      }
    >
      {link && address ? (
        <div className="share-live" data-testid="share-live">
          <div className="share-qr" data-testid="share-qr">
            <QRCodeSVG value={address} size={192} marginSize={2} title="QR code of the link" />
          </div>
          <div className="share-link-row">
            <input
              className="share-link"
              data-testid="share-link"
              aria-label="Link"
              readOnly
              value={address}
              onFocus={(event) => event.currentTarget.select()}
            />
            <button type="button" className="button" data-testid="share-copy" onClick={() => copy(address)}>
              Copy link
            </button>
          </div>
          <p className="share-expiry" data-testid="share-expiry">
            {expiryText(link.expires_at)}
          </p>
        </div>
      ) : link ? (
        <p className="share-note" data-testid="share-link-pending" role="status">
          {network.isError ? errorMessage(network.error) : 'Loading the link…'}
        </p>
      ) : (
        <fieldset className="share-expiry-choices" data-testid="share-expiry-choices" disabled={busy}>
          <legend>The link lasts</legend>
          {EXPIRY_CHOICES.map((choice) => (
            <label key={choice.seconds} className="share-expiry-choice">
              <input
                type="radio"
                name={expiryName}
                data-testid={`share-expiry-${choice.seconds}`}
                checked={expiresIn === choice.seconds}
                onChange={() => setExpiresIn(choice.seconds)}
              />
              {choice.label}
            </label>
          ))}
        </fieldset>
      )}
      {network.data && network.data.local_ip === null && (
        <p className="share-note" data-testid="share-no-address" role="note">
          {NO_ADDRESS_NOTE}
        </p>
      )}
      {localNetwork === false && (
        <p className="share-note" data-testid="share-network-off" role="note">
          {NETWORK_OFF_NOTE}
        </p>
      )}
    </Dialog>
  )
}
