// Digests a package file with SHA-256 slice by slice, off the page's thread, so that neither the
// memory nor the window's responsiveness depends on the file's size. The next slice is read while
// the one before it is digested.
//
// Message in: { file, sliceBytes }. Messages out: { done } after each slice (bytes digested so
// far), then { hex } (64 lower-case hexadecimal digits) or { error: { name, message } }.
importScripts("./hash-wasm-sha256.js");

async function digestFile(file, sliceBytes, reportProgress) {
  const hasher = await hashwasm.createSHA256();
  hasher.init();
  const readSlice = (start) => file.slice(start, Math.min(start + sliceBytes, file.size)).arrayBuffer();
  let start = 0;
  let next = file.size > 0 ? readSlice(0) : null;
  while (next) {
    const bytes = new Uint8Array(await next);
    const end = Math.min(start + sliceBytes, file.size);
    if (bytes.byteLength !== end - start) {
      throw new DOMException("The package file changed while it was read.", "NotReadableError");
    }
    start = end;
    next = start < file.size ? readSlice(start) : null;
    hasher.update(bytes);
    reportProgress(start);
  }
  return hasher.digest("hex");
}

self.addEventListener("message", async (event) => {
  const { file, sliceBytes } = event.data;
  try {
    const hex = await digestFile(file, sliceBytes, (done) => self.postMessage({ done }));
    self.postMessage({ hex });
  } catch (error) {
    self.postMessage({ error: { name: error?.name ?? "Error", message: error?.message ?? String(error) } });
  }
});
