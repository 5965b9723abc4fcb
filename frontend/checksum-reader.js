// Reads a package file slice by slice for the checksum worker, on a thread of its own: reading a
// slice takes its thread's time too, and on the digesting thread it would wait for each digest.
// Every slice goes to the checksum worker through a message port, its bytes transferred, not
// copied. At most aheadSlices slices are read but not yet digested, so memory stays flat
// whatever the file's size.
//
// Message in: { file, port, sliceBytes, aheadSlices }. On the port, in: { digested } (bytes
// digested so far); out: { start, bytes } for each slice in order, or { error: { name, message } }.
self.addEventListener("message", (event) => {
  const { file, port, sliceBytes, aheadSlices } = event.data;
  let digested = 0;
  let wake = null;
  port.addEventListener("message", (message) => {
    digested = message.data.digested;
    if (wake) {
      wake();
      wake = null;
    }
  });
  port.start();
  const digestedAtLeast = (bytes) =>
    digested >= bytes ? Promise.resolve() : new Promise((resolve) => (wake = resolve)).then(() => digestedAtLeast(bytes));

  (async () => {
    try {
      for (let start = 0; start < file.size; ) {
        await digestedAtLeast(start - aheadSlices * sliceBytes);
        const end = Math.min(start + sliceBytes, file.size);
        const bytes = await file.slice(start, end).arrayBuffer();
        port.postMessage({ start, bytes }, [bytes]);
        start = end;
      }
    } catch (error) {
      port.postMessage({ error: { name: error?.name ?? "Error", message: error?.message ?? String(error) } });
    }
  })();
});
