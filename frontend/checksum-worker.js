// Digests a package file with SHA-256 slice by slice, off the page's thread, so that neither the
// memory nor the window's responsiveness depends on the file's size. The slices are read by a
// worker of their own (checksum-reader.js), so that reading the next slices goes on while this
// thread digests: one after the other on one thread, the two would add up.
//
// A file of at most wholeFileBytes is read whole and digested by the platform's own SHA-256,
// which is several times faster than the WebAssembly one; memory stays bounded by that size.
//
// Message in: { file, sliceBytes, wholeFileBytes }. Messages out: { done } after each slice
// (bytes digested so far), then { hex } (64 lower-case hexadecimal digits) or
// { error: { name, message } }.
importScripts("./hash-wasm-sha256.js");

// Slices read ahead of the one being digested; each costs sliceBytes of memory.
const READ_AHEAD_SLICES = 2;

const toHex = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");

// Feeds the slices that the reader sends, in order, to `onSlice`; resolves once the last has been
// taken, rejects with the reader's error.
function readSlices(file, sliceBytes, onSlice) {
  return new Promise((resolve, reject) => {
    const reader = new Worker("./checksum-reader.js");
    const channel = new MessageChannel();
    const finish = (settle, value) => {
      reader.terminate();
      channel.port1.close();
      settle(value);
    };
    let expectedStart = 0;
    channel.port1.addEventListener("message", (event) => {
      const message = event.data;
      if ("error" in message) {
        const error = new DOMException(message.error.message, message.error.name);
        finish(reject, error);
        return;
      }
      const end = Math.min(expectedStart + sliceBytes, file.size);
      if (message.start !== expectedStart || message.bytes.byteLength !== end - expectedStart) {
        finish(reject, new DOMException("The package file changed while it was read.", "NotReadableError"));
        return;
      }
      expectedStart = end;
      try {
        onSlice(new Uint8Array(message.bytes), end);
        // Frees the slice now rather than at the next garbage collection.
        message.bytes.transfer?.(0);
      } catch (error) {
        finish(reject, error);
        return;
      }
      if (end === file.size) {
        finish(resolve);
        return;
      }
      channel.port1.postMessage({ digested: end });
    });
    channel.port1.start();
    reader.addEventListener("error", (event) => {
      event.preventDefault();
      finish(reject, new Error(event.message || "The checksum reader could not run."));
    });
    reader.postMessage({ file, port: channel.port2, sliceBytes, aheadSlices: READ_AHEAD_SLICES }, [channel.port2]);
  });
}

async function digestFile(file, sliceBytes, reportProgress) {
  const hasher = await hashwasm.createSHA256();
  hasher.init();
  if (file.size > 0) {
    await readSlices(file, sliceBytes, (bytes, end) => {
      hasher.update(bytes);
      reportProgress(end);
    });
  }
  return hasher.digest("hex");
}

async function digestWholeFile(file, reportProgress) {
  const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
  reportProgress(file.size);
  return toHex(new Uint8Array(digest));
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
