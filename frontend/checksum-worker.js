// Digests a package file with SHA-256 slice by slice, off the page's thread, so that neither the
// memory nor the window's responsiveness depends on the file's size. The next slice is read while
// the one before it is digested.
//
// A file of at most wholeFileBytes is read whole and digested by the platform's own SHA-256,
// which is several times faster than the WebAssembly one; memory stays bounded by that size.
//
// Message in: { file, sliceBytes, wholeFileBytes }. Messages out: { done } after each slice
// (bytes digested so far), then { hex } (64 lower-case hexadecimal digits) or
// { error: { name, message } }.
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

async function digestWholeFile(file, reportProgress) {
  const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
  reportProgress(file.size);
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

self.addEventListener("message", async (event) => {
  const { file, sliceBytes, wholeFileBytes } = event.data;
  const reportProgress = (done) => self.postMessage({ done });
  try {
    const hex =
      file.size <= wholeFileBytes
        ? await digestWholeFile(file, reportProgress)
        : await digestFile(file, sliceBytes, reportProgress);
    self.postMessage({ hex });
  } catch (error) {
    self.postMessage({ error: { name: error?.name ?? "Error", message: error?.message ?? String(error) } });
  }
});
