import react from '@vitejs/plugin-react'
import { defineConfig } from 'vitest/config'

export default defineConfig({
  // Chunks and styles find each other relative to themselves, so the same files work under the window
  // shell's scheme and under the HTTP server.
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  experimental: {
    // The page shell is also the answer to every deep link (/settings/network, /watch/<token>); its own
    // references must not depend on the route's directory, so they start at the site root.
    renderBuiltUrl(filename, { hostType }) {
      return hostType === 'html' ? `/${filename}` : { relative: true }
    },
  },
  server: {
    port: 5210,
    strictPort: true,
    proxy: {
      '/api': 'http://127.0.0.1:8790',
      '/health': 'http://127.0.0.1:8790',
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    restoreMocks: true,
    // Room for the waits above under load.
    testTimeout: 30000,
  },
})
