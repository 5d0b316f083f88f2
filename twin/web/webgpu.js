// The optional WebGPU renderer. Not drawn by this build: the page asks for it only when the
// address or the remembered choice says so, and falls back to WebGL with the reason below.
export async function createRenderer() {
  if (typeof navigator === 'undefined' || !navigator.gpu) throw new Error('the browser has no WebGPU');
  throw new Error('this build draws with WebGL only');
}
