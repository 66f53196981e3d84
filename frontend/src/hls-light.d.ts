// hls.js's light build (no subtitles, alternate audio, DRM or interstitials, none of which a transcode of the
// program has) is the same player as the full one, but ships without its own declarations.
declare module 'hls.js/light' {
  export { default } from 'hls.js'
}
