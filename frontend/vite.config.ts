import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The page runs under a content security policy without inline scripts or
// styles: every script and style must be a plain file of its own.
export default defineConfig({
  plugins: [preact({ prerender: { enabled: false } })],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The polyfill would be inlined into the page; WebKitGTK has modulepreload.
    modulePreload: { polyfill: false },
    // Images and fonts stay files instead of data: URLs in the bundle.
    assetsInlineLimit: 0,
    // One style sheet linked from the page, never injected by a script.
    cssCodeSplit: false,
    sourcemap: false,
    target: 'es2022',
  },
});
