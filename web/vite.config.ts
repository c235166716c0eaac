import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const daemon = process.env.TALVEN_DAEMON ?? 'http://127.0.0.1:5000'

// The output goes into the CMake build tree (--outDir from cmake/console.cmake).
export default defineConfig({
  plugins: [vue()],
  build: {
    // Every asset is a file of its own: the CSP allows data: images, but the
    // brand logo belongs under assets/ with the year-long cache.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    reportCompressedSize: false,
  },
  // `npm run dev` against a running daemon (default port 5000, or TALVEN_DAEMON).
  server: {
    proxy: {
      '/api': daemon,
      '/ws': { target: daemon.replace(/^http/, 'ws'), ws: true },
    },
  },
})
