// Settings › Mobile, "Authorize a desktop": the grant side of the key-exchange pairing.
export function AuthorizeDesktop() {
  return null
}
