// What the desktop window shell puts into (and takes from) the page's window.
interface QuillmarshMessageHandler {
  // Resolves with the JSON text of a command's reply.
  postMessage(message: string): Promise<unknown>
}

interface Window {
  webkit?: { messageHandlers?: { quillmarsh?: QuillmarshMessageHandler } }
  // Installed by the page's bridge; the shell calls dispatch to deliver an event.
  __QUILLMARSH_SHELL__?: { dispatch(event: string, payload: unknown): void }
  // Set by the program when it hides the window to the tray, cleared when it shows it again.
  __quillmarsh_hidden?: boolean
}
