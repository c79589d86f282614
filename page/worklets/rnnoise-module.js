// Instantiates the RNNoise WebAssembly module through its own Emscripten loader.
// The loader normally finds and fetches its .wasm file itself; an
// AudioWorkletGlobalScope has no fetch, URL or document, so the bytes come in
// as `wasmBinary` and `locateFile` hands back a bare name instead of a URL.
import createRnnoise from '@echogarden/rnnoise-wasm';

/**
 * Resolves to the loader's module object: `_rnnoise_create`, `_rnnoise_destroy`,
 * `_rnnoise_process_frame`, `_rnnoise_get_frame_size`, `_malloc`, `_free` and
 * `HEAPF32` over the module's memory. Rejects when the bytes do not instantiate.
 * @param {ArrayBuffer|Uint8Array} wasmBinary
 */
export function loadRnnoiseModule(wasmBinary) {
  // Without bytes the loader would go looking for the file itself.
  if (!(wasmBinary instanceof ArrayBuffer || ArrayBuffer.isView(wasmBinary))) {
    return Promise.reject(new Error('no RNNoise module bytes in the processor options'));
  }
  return createRnnoise({
    wasmBinary,
    locateFile: (path) => path,
    print: (text) => console.log('[RNNoise]', text),
    printErr: (text) => console.error('[RNNoise]', text),
  });
}
