const STORAGE_KEY = "quorvel_server_url";
// Package files are digested in slices of this size, at most three of them in memory at once;
// one of at most CHECKSUM_WHOLE_FILE_BYTES is digested whole, by the platform's faster SHA-256.
const CHECKSUM_SLICE_BYTES = 8 * 1024 * 1024;
const CHECKSUM_WHOLE_FILE_BYTES = 32 * 1024 * 1024;

const serverUrlInput = document.getElementById("serverUrl");
const saveServerUrlButton = document.getElementById("saveServerUrl");
const osInput = document.getElementById("os");
const distroInput = document.getElementById("distro");
const releaseInput = document.getElementById("release");
const packageInput = document.getElementById("package");
const versionInput = document.getElementById("version");
const dropZone = document.getElementById("dropZone");
const packageFileInput = document.getElementById("packageFileInput");
const selectPackageButton = document.getElementById("selectPackageBtn");
const packageFileName = document.getElementById("packageFileName");
const checksumFileName = document.getElementById("checksumFileName");
const statusBlock = document.getElementById("status");
const tabUploadButton = document.getElementById("tabUpload");
const tabListButton = document.getElementById("tabList");
const listOsInput = document.getElementById("listOs");
const listDistroInput = document.getElementById("listDistro");
const listReleaseInput = document.getElementById("listRelease");
const listPackageInput = document.getElementById("listPackage");
const loadListButton = document.getElementById("loadListBtn");
const syncPackagesButton = document.getElementById("syncPackagesBtn");
const packageTableBody = document.getElementById("packageTableBody");
const uploadButton = document.getElementById("uploadBtn");
const uploadScreens = document.querySelectorAll(".upload-screen");
const listScreens = document.querySelectorAll(".list-screen");

let selectedPackageFile = null;

// Refreshes and loads may overlap; each one takes the next number when it starts, and only the
// newest of its kind may change the lists, the table, the message or the Load Packages button.
// An answer that comes back after a newer one was started is dropped.
let latestRefreshId = 0;
let latestLoadId = 0;
// Uploads may overlap too; each takes the next number, and the progress shown is the newest's.
let latestUploadId = 0;

function setStatus(message) {
  statusBlock.textContent = message;
}

function getServerUrl() {
  const text = (serverUrlInput.value || "").trim();
  let end = text.length;
  while (end > 0 && text[end - 1] === "/") {
    end -= 1;
  }
  return text.slice(0, end);
}

function updateLinuxFields() {
  const isLinux = osInput.value === "linux";
  distroInput.disabled = !isLinux;
  releaseInput.disabled = !isLinux;
}

function updateListLinuxFields() {
  const isLinux = listOsInput.value === "linux";
  listDistroInput.disabled = !isLinux;
  listReleaseInput.disabled = !isLinux;
}

function switchScreen(target) {
  const showUpload = target === "upload";
  for (const card of uploadScreens) {
    card.classList.toggle("hidden", !showUpload);
  }
  for (const card of listScreens) {
    card.classList.toggle("hidden", showUpload);
  }
  tabUploadButton.classList.toggle("active", showUpload);
  tabListButton.classList.toggle("active", !showUpload);
}

function assignDroppedFiles(fileList) {
  const packageFile = Array.from(fileList || []).find((file) => !file.name.endsWith(".checksum"));
  if (!packageFile) {
    setStatus("No valid package file detected.");
    return;
  }
  selectedPackageFile = packageFile;
  packageFileName.textContent = packageFile.name;
  checksumFileName.textContent = `${packageFile.name}.checksum (auto)`;
}

function assignPackageFile(file) {
  if (!file) {
    return;
  }
  selectedPackageFile = file;
  packageFileName.textContent = file.name;
  checksumFileName.textContent = `${file.name}.checksum (auto)`;
}

// The progress of an upload of a file of more than CHECKSUM_WHOLE_FILE_BYTES: a `progress`
// element beside the Upload button, in the engine's own look, that exists only while such a file
// is digested or sent. It moves with the digest, then runs without a value while the file is
// sent: the page cannot learn how many bytes have gone out, since upload event listeners would
// turn the upload into a preflighted request, which a server need not answer. Overlapping uploads
// share it: the newest large one moves it, and it goes when that one's outcome is written.
let uploadProgressBar = null;
let uploadProgressId = 0;

// Returns the function that moves the bar of upload `uploadId` to `done` bytes of `total`, or
// to no value when `done` is null.
function startUploadProgress(uploadId, file) {
  if (file.size <= CHECKSUM_WHOLE_FILE_BYTES) {
    return () => {};
  }
  if (!uploadProgressBar) {
    uploadProgressBar = document.createElement("progress");
    uploadButton.after(uploadProgressBar);
  }
  uploadProgressId = uploadId;
  uploadProgressBar.max = file.size;
  uploadProgressBar.value = 0;
  return (done) => {
    if (uploadId !== uploadProgressId) {
      return;
    }
    if (done === null) {
      uploadProgressBar.removeAttribute("value");
    } else {
      uploadProgressBar.value = done;
    }
  };
}

function endUploadProgress(uploadId) {
  if (uploadProgressBar && uploadId === uploadProgressId) {
    uploadProgressBar.remove();
    uploadProgressBar = null;
  }
}

// Digests the file in the checksum worker; `onProgress` gets the bytes digested so far.
function digestPackageFile(file, onProgress) {
  return new Promise((resolve, reject) => {
    const worker = new Worker("./checksum-worker.js");
    // Set as properties: the page adds listeners only once, when it loads.
    worker.onmessage = (event) => {
      const message = event.data;
      if ("done" in message) {
        onProgress(message.done);
        return;
      }
      worker.terminate();
      if ("hex" in message) {
        resolve(message.hex);
        return;
      }
      const error = new Error(message.error.message);
      error.name = message.error.name;
      reject(error);
    };
    worker.onerror = (event) => {
      worker.terminate();
      reject(new Error(event.message || "The checksum worker could not run."));
    };
    worker.postMessage({
      file,
      sliceBytes: CHECKSUM_SLICE_BYTES,
      wholeFileBytes: CHECKSUM_WHOLE_FILE_BYTES,
    });
  });
}

async function createChecksumFile(file, onProgress = () => {}) {
  const hex = await digestPackageFile(file, onProgress);
  const checksumFilename = `${file.name}.checksum`;
  const checksumBlob = new Blob([`${hex}  ${file.name}\n`], { type: "text/plain" });
  return { checksumBlob, checksumFilename };
}

async function uploadPackage() {
  const serverUrl = getServerUrl();
  if (!serverUrl) {
    setStatus("Please configure server URL first.");
    return;
  }
  const packageFile = selectedPackageFile;
  if (!packageFile) {
    setStatus("Please drop a package file.");
    return;
  }
  const metadata = {
    os: osInput.value.trim(),
    distro: distroInput.value.trim(),
    release: releaseInput.value.trim(),
    package: packageInput.value.trim(),
    version: versionInput.value.trim(),
  };
  if (!metadata.os || !metadata.package || !metadata.version) {
    setStatus("os, package and version are required.");
    return;
  }
  const isLinux = metadata.os === "linux";
  if (isLinux && (!metadata.distro || !metadata.release)) {
    setStatus("distro and release are required for linux.");
    return;
  }

  const uploadId = ++latestUploadId;
  setStatus("Generating checksum...");
  const showProgress = startUploadProgress(uploadId, packageFile);
  let checksum;
  try {
    checksum = await createChecksumFile(packageFile, showProgress);
  } catch (error) {
    // The file could not be read or digested (it may have changed or gone since it was chosen).
    setStatus(`Upload error: ${String(error)}`);
    endUploadProgress(uploadId);
    return;
  }

  const form = new FormData();
  form.append("os", metadata.os);
  form.append("package", metadata.package);
  form.append("version", metadata.version);
  form.append("file", packageFile, packageFile.name);
  form.append("checksum_file", checksum.checksumBlob, checksum.checksumFilename);
  form.append("filename", packageFile.name);
  form.append("checksum_filename", checksum.checksumFilename);
  if (isLinux) {
    form.append("distro", metadata.distro);
    form.append("release", metadata.release);
  }

  setStatus("Uploading package...");
  uploadButton.disabled = true;
  showProgress(null);
  try {
    const response = await fetch(`${serverUrl}/packages/upload`, { method: "POST", body: form });
    const responseBody = await response.text();
    if (!response.ok) {
      setStatus(`Upload failed (${response.status}): ${responseBody}`);
    } else {
      setStatus(`Upload succeeded:\n${responseBody}`);
    }
  } catch (error) {
    setStatus(`Upload error: ${String(error)}`);
  } finally {
    endUploadProgress(uploadId);
    uploadButton.disabled = false;
  }
}

// A refresh that a newer one has overtaken ends quietly, without touching anything and
// without passing on its failure.
async function refreshPackageFilters() {
  const refreshId = ++latestRefreshId;
  const serverUrl = getServerUrl();
  if (!serverUrl) {
    return;
  }
  const query = new URLSearchParams();
  if (listOsInput.value) {
    query.set("os", listOsInput.value);
  }
  if (listDistroInput.value) {
    query.set("distro", listDistroInput.value);
  }
  if (listReleaseInput.value) {
    query.set("release", listReleaseInput.value);
  }

  let response;
  let payload;
  try {
    response = await fetch(`${serverUrl}/packages/filters?${query.toString()}`);
    payload = await response.json();
  } catch (error) {
    if (refreshId !== latestRefreshId) {
      return;
    }
    throw error;
  }
  if (refreshId !== latestRefreshId) {
    return;
  }
  if (!response.ok) {
    throw new Error(JSON.stringify(payload));
  }

  const osOptions = payload.os_options || [];
  const distroOptions = payload.distro_options || [];
  const releaseOptions = payload.release_options || [];
  const packageOptions = payload.package_options || [];
  setSelectOptions(listOsInput, osOptions, "Select OS");
  updateListLinuxFields();
  if (listOsInput.value === "linux") {
    setSelectOptions(listDistroInput, distroOptions, "Select distro");
    setSelectOptions(listReleaseInput, releaseOptions, "Select release");
  } else {
    setSelectOptions(listDistroInput, [], "Select distro");
    setSelectOptions(listReleaseInput, [], "Select release");
  }
  setSelectOptions(listPackageInput, packageOptions, "Select package");
}

// The options are built off-document and put in at once, so a long list costs one insertion.
function setSelectOptions(selectElement, options, placeholder) {
  const current = selectElement.value;
  const items = document.createDocumentFragment();
  items.append(new Option(placeholder, ""));
  for (const option of options) {
    items.append(new Option(option, option));
  }
  selectElement.replaceChildren(items);
  if (current !== "" && options.includes(current)) {
    selectElement.value = current;
  } else {
    selectElement.selectedIndex = 0;
  }
}

async function onListFilterChanged() {
  const refresh = refreshPackageFilters();
  // The refresh took its number when it was called, before its first wait.
  const refreshId = latestRefreshId;
  try {
    await refresh;
  } catch (error) {
    setStatus(`Filter load error: ${String(error)}`);
    return;
  }
  if (refreshId !== latestRefreshId) {
    return;
  }
  await loadPackages();
}

// Load Packages is disabled while the newest load waits for its answer: a load that ends at one
// of its checks enables it again, and a dropped answer leaves it alone.
async function loadPackages() {
  const loadId = ++latestLoadId;
  const serverUrl = getServerUrl();
  if (!serverUrl) {
    loadListButton.disabled = false;
    setStatus("Please configure server URL first.");
    return;
  }
  const os = listOsInput.value.trim();
  const distro = listDistroInput.value.trim();
  const release = listReleaseInput.value.trim();
  const packageName = listPackageInput.value.trim();
  if (!packageName) {
    clearPackageRows();
    loadListButton.disabled = false;
    setStatus("Select a package to load package list.");
    return;
  }
  if (os === "linux" && (!distro || !release)) {
    loadListButton.disabled = false;
    setStatus("distro and release are required for linux.");
    return;
  }
  const query = new URLSearchParams();
  query.set("os", os);
  query.set("package", packageName);
  if (os === "linux") {
    query.set("distro", distro);
    query.set("release", release);
  }

  setStatus("Loading package list...");
  loadListButton.disabled = true;
  try {
    const response = await fetch(`${serverUrl}/packages?${query.toString()}`);
    if (!response.ok) {
      const responseBody = await response.text();
      if (loadId === latestLoadId) {
        setStatus(`Load failed (${response.status}): ${responseBody}`);
      }
      return;
    }
    const answer = await readListAnswer(response, () => loadId === latestLoadId);
    if (loadId !== latestLoadId) {
      return;
    }
    // "Loaded" is written once every record is in the table; a table emptied meanwhile by
    // another action keeps that action's word.
    const complete = await renderPackageValues(answer.values);
    if (loadId !== latestLoadId || !complete) {
      return;
    }
    setStatus(`Loaded ${answer.count} package records.`);
  } catch (error) {
    if (loadId !== latestLoadId) {
      return;
    }
    setStatus(`Load error: ${String(error)}`);
  } finally {
    if (loadId === latestLoadId) {
      loadListButton.disabled = false;
    }
  }
}

// A list answer is read as it arrives and turned into rows a slice of about WORK_SLICE_MS per
// task, so that the window answers input while a long one is parsed and drawn. The server
// writes it as {"packages":[...]} with one record after another; the records are parsed a
// piece of about PARSE_PIECE_CHARS at a time, each piece cut after a record, where "}", ","
// and "{" follow each other. A cut inside a string leaves its piece with an unterminated
// string, which cannot parse; so a piece that parses holds whole records, and the pieces
// together hold exactly the answer's records. An answer in any other form, or one with a
// piece that does not parse, is parsed whole at its end, which gives the parser's own error
// for text that is not JSON.
const WORK_SLICE_MS = 30;
const PARSE_PIECE_CHARS = 256 * 1024;
// The answer's start is looked for in its first this many characters.
const LIST_HEAD_MOST_CHARS = 256;
const LIST_HEAD = /^[ \t\n\r]*\{[ \t\n\r]*"packages"[ \t\n\r]*:[ \t\n\r]*\[/;
const LIST_TAIL = /^\][ \t\n\r]*\}[ \t\n\r]*$/;
const RECORD_CUT = /\}[ \t\n\r]*,[ \t\n\r]*\{/g;

// Resolves in a task of its own, after whatever input and drawing waited (a message is not
// held back as a nested timer is).
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// Something that gives way to input and drawing once a slice of work has taken WORK_SLICE_MS;
// it resolves to false if `isCurrent()` has turned false meanwhile.
function workSlices(isCurrent) {
  let until = performance.now() + WORK_SLICE_MS;
  return async () => {
    if (performance.now() < until) {
      return isCurrent();
    }
    await nextTask();
    until = performance.now() + WORK_SLICE_MS;
    return isCurrent();
  };
}

// The bytes of a response's body, read as they arrive (bytes left waiting are handed over
// joined, in one long copy) and given out at most BYTES_AT_ONCE at a time: `next()` resolves to
// the next bytes, or to null at the end, and throws what reading the body threw.
const BYTES_AT_ONCE = 1024 * 1024;

function bodyBytes(response) {
  // A body of no bytes may come as no body at all.
  const reader = response.body ? response.body.getReader() : null;
  const queue = [];
  let ended = !reader;
  let failure = null;
  let wake = () => {};
  const readAll = async () => {
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) {
          break;
        }
        queue.push(value);
        wake();
      }
    } catch (error) {
      failure = error;
    }
    ended = true;
    wake();
  };
  if (reader) {
    readAll();
  }
  return {
    async next() {
      while (queue.length === 0 && !ended) {
        await new Promise((resolve) => {
          wake = resolve;
        });
      }
      if (queue.length === 0) {
        if (failure) {
          throw failure;
        }
        return null;
      }
      const bytes = queue[0];
      if (bytes.length <= BYTES_AT_ONCE) {
        queue.shift();
        return bytes;
      }
      queue[0] = bytes.subarray(BYTES_AT_ONCE);
      return bytes.subarray(0, BYTES_AT_ONCE);
    },
    cancel() {
      if (reader) {
        reader.cancel().catch(() => {});
      }
    },
  };
}

// Reads the body of a list answer that came with a success status, as it arrives. Resolves to
// the texts of the records' cells (`values`, four a record, none when there is no record to
// draw) and the count that the message names; to null when `isCurrent()` turns false on the way.
// Throws what reading the body or JSON.parse throws, and a TypeError for a record whose values
// cannot be read, before anything is drawn.
async function readListAnswer(response, isCurrent) {
  const body = bodyBytes(response);
  const decoder = new TextDecoder();
  const pause = workSlices(isCurrent);
  const rows = new RecordTexts();
  // The whole text, for an answer parsed whole; `text` is what is not parsed yet, and
  // `inRecords` says whether the answer's start is behind it.
  const parts = [];
  let text = "";
  let inRecords = false;
  let whole = false;
  // Parses the records in `text`, all of them once `final` (the answer's end is cut off).
  const parsePieces = async (final) => {
    for (;;) {
      RECORD_CUT.lastIndex = Math.min(text.length, PARSE_PIECE_CHARS);
      const cut = RECORD_CUT.exec(text);
      if (!cut && !final) {
        return true;
      }
      const piece = cut ? text.slice(0, cut.index + 1) : text;
      text = cut ? text.slice(cut.index + cut[0].length - 1) : "";
      let records;
      try {
        records = JSON.parse(`[${piece}]`);
      } catch {
        return false;
      }
      if (records.length === 0 && rows.count > 0) {
        return false;
      }
      rows.add(records);
      if (!(await pause())) {
        return null;
      }
      if (!cut) {
        return true;
      }
    }
  };
  for (;;) {
    const bytes = await body.next();
    if (!isCurrent()) {
      body.cancel();
      return null;
    }
    const done = bytes === null;
    const more = done ? decoder.decode() : decoder.decode(bytes, { stream: true });
    parts.push(more);
    if (!whole) {
      text += more;
    }
    if (!whole && !inRecords) {
      const head = LIST_HEAD.exec(text);
      if (head) {
        text = text.slice(head[0].length);
        inRecords = true;
      } else if (done || text.length >= LIST_HEAD_MOST_CHARS) {
        whole = true;
      }
    }
    if (!whole && inRecords && done) {
      const end = text.lastIndexOf("]");
      if (end < 0 || !LIST_TAIL.test(text.slice(end))) {
        whole = true;
      } else {
        text = text.slice(0, end);
      }
    }
    if (!whole && inRecords) {
      const parsed = await parsePieces(done);
      if (parsed === null) {
        body.cancel();
        return null;
      }
      whole = !parsed;
    }
    if (done) {
      break;
    }
    if (!(await pause())) {
      body.cancel();
      return null;
    }
  }
  if (!whole) {
    return { values: rows.values, count: rows.count };
  }
  const payload = JSON.parse(parts.join(""));
  const packages = payload.packages;
  return { values: recordTexts(packages), count: packages ? packages.length : 0 };
}

// A member's text in its cell; a missing or false one is an empty cell. Throws for a value with
// no text, before anything is drawn.
function cellText(value) {
  return value ? String(value) : "";
}

// A list answer goes into packageTableBody whole, one row of four cells a record, before
// "Loaded" is written. Rows are copies of a template row, built off the document and put in a
// step at a time; after each step the engine draws a frame, and the next step is sized from how
// long the last one took with its frame, so that a frame takes about STEP_BUDGET_MS and the
// window answers input while a long list goes in. Laying out a row shown costs far more than
// building it (its cells' texts are measured to size the table's columns), it holds memory as
// long as it is shown, and every change to the table costs the engine a time that grows with
// its rows: with the rows shown (the collapsed borders of every cell shown are worked out again)
// and, much less, with the rows hidden. So a list of more than ALL_ROWS_SHOWN records goes in
// with its first FIRST_ROWS_SHOWN rows shown and the others carrying the class `hidden`, which
// keeps them out of layout while their text is in the table; once "Loaded" is written, they are
// shown from the top down while the view is within NEAR_VIEW_PX of the last row shown, a step a
// frame, sized the same way. When even steps of LEAST_STEP_ROWS rows take longer than
// STEP_MOST_MS a few times running, the table is past the size at which a step can be short:
// from then on each step shows a REVEAL_SHARE of the rows shown, so the end is a few more steps
// away, each longer than the one before. A newer drawing, or emptying the table, ends an
// unfinished one.
const ALL_ROWS_SHOWN = 2000;
const FIRST_ROWS_SHOWN = 200;
const STEP_BUDGET_MS = 70;
const STEP_MOST_MS = 100;
const FIRST_STEP_ROWS = 100;
const LEAST_STEP_ROWS = 50;
const SLOW_STEPS_BEFORE_SHARE = 3;
const REVEAL_SHARE = 1 / 4;
const NEAR_VIEW_PX = 1500;
// A window that is not shown draws no frame: a step waits for one at most this long.
const FRAME_WAIT_MOST_MS = 250;

// The template of a row: four empty cells. A copy of it costs far less than a row built element
// by element.
const rowTemplate = document.createElement("tr");
for (let k = 0; k < 4; k += 1) {
  rowTemplate.append(document.createElement("td"));
}
const hiddenRowTemplate = rowTemplate.cloneNode(true);
hiddenRowTemplate.className = "hidden";

// The number of the drawing under way; emptying the table takes the next.
let drawingId = 0;

// Resolves once `row` comes within NEAR_VIEW_PX of the view, or once the table is emptied.
let nearViewWait = null;
const nearTableEnd = new IntersectionObserver(
  (entries) => {
    const wait = nearViewWait;
    if (wait && entries.some((entry) => entry.target === wait.row && entry.isIntersecting)) {
      endNearViewWait();
    }
  },
  { rootMargin: `0px 0px ${NEAR_VIEW_PX}px 0px` },
);

function nearView(row) {
  endNearViewWait();
  return new Promise((resolve) => {
    nearViewWait = { row, resolve };
    nearTableEnd.observe(row);
  });
}

function endNearViewWait() {
  const wait = nearViewWait;
  if (wait) {
    nearViewWait = null;
    nearTableEnd.unobserve(wait.row);
    wait.resolve();
  }
}

function clearPackageRows() {
  drawingId += 1;
  endNearViewWait();
  packageTableBody.replaceChildren();
}

// Resolves once the engine has drawn a frame with the changes made so far (in a task after it),
// or after FRAME_WAIT_MOST_MS when no frame comes.
function afterFrame() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MOST_MS);
    requestAnimationFrame(() => {
      nextTask().then(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  });
}

// The rows of the step after one of `rows` rows that took `took` ms with its frame.
function nextStepRows(rows, took) {
  const factor = Math.min(2, Math.max(0.25, STEP_BUDGET_MS / Math.max(took, 1)));
  return Math.max(LEAST_STEP_ROWS, Math.round(rows * factor));
}

// The texts of records' cells, four a record: `add` reads every value of its records, and
// throws for one with no text.
class RecordTexts {
  constructor() {
    this.values = [];
    this.count = 0;
  }

  add(records) {
    const values = this.values;
    for (const record of records) {
      values.push(
        cellText(record.version),
        cellText(record.filename),
        cellText(record.checksum_filename),
        cellText(record.stored_path),
      );
    }
    this.count += records.length;
  }
}

// The texts of the records in `packages`, or an empty array when it is no array.
function recordTexts(packages) {
  const texts = new RecordTexts();
  if (Array.isArray(packages)) {
    texts.add(packages);
  }
  return texts.values;
}

// Appends to `rows` a row for each four texts of `values` from `from` on, the rows from
// `shownUntil` on hidden, until `to` or until `until` (a time) has passed; returns where it
// stopped.
function appendRows(rows, values, from, to, shownUntil, until) {
  let i = from;
  while (i < to) {
    const row = (i < shownUntil ? rowTemplate : hiddenRowTemplate).cloneNode(true);
    let cell = row.firstChild;
    for (let k = i; k < i + 4; k += 1) {
      if (values[k]) {
        cell.append(values[k]);
      }
      cell = cell.nextSibling;
    }
    rows.append(row);
    i += 4;
    if (i % 400 === 0 && performance.now() > until) {
      break;
    }
  }
  return i;
}

function renderPackageRows(packages) {
  renderPackageValues(recordTexts(packages));
}

// Draws a row for each four texts of `values`, or "No packages found" when there is none.
// Resolves to true once every record is in the table (its hidden rows are then shown, a step a
// frame), or to false when the table was emptied or drawn anew before that.
async function renderPackageValues(values) {
  clearPackageRows();
  const id = drawingId;
  if (values.length === 0) {
    const row = document.createElement("tr");
    const cell = document.createElement("td");
    cell.colSpan = 4;
    cell.textContent = "No packages found";
    row.append(cell);
    packageTableBody.append(row);
    return true;
  }
  const records = values.length / 4;
  const shownUntil = records <= ALL_ROWS_SHOWN ? values.length : FIRST_ROWS_SHOWN * 4;
  let done = 0;
  let stepRows = FIRST_STEP_ROWS;
  for (;;) {
    const started = performance.now();
    const rows = document.createDocumentFragment();
    const to = Math.min(values.length, done + stepRows * 4);
    const from = done;
    done = appendRows(rows, values, from, to, shownUntil, started + WORK_SLICE_MS);
    packageTableBody.append(rows);
    if (done >= values.length) {
      break;
    }
    await afterFrame();
    if (id !== drawingId) {
      return false;
    }
    stepRows = nextStepRows((done - from) / 4, performance.now() - started);
  }
  if (shownUntil < values.length) {
    showHiddenRows(id, packageTableBody.rows[FIRST_ROWS_SHOWN]);
  }
  return true;
}

// Shows the hidden rows of drawing `id` from `firstHidden` on, a step a frame while the view is
// within NEAR_VIEW_PX of the last row shown, until the last row or until the table is emptied or
// drawn anew. The first step waits for the view like the others, so it comes after "Loaded" is
// written.
async function showHiddenRows(id, firstHidden) {
  let row = firstHidden;
  let shown = FIRST_ROWS_SHOWN;
  let stepRows = FIRST_STEP_ROWS;
  let slowSteps = 0;
  await nearView(row.previousElementSibling);
  while (row && id === drawingId) {
    const started = performance.now();
    const share = slowSteps >= SLOW_STEPS_BEFORE_SHARE;
    const count = share ? Math.ceil(shown * REVEAL_SHARE) : stepRows;
    for (let n = 0; n < count && row; n += 1) {
      row.removeAttribute("class");
      row = row.nextElementSibling;
    }
    shown += count;
    if (!row) {
      return;
    }
    await afterFrame();
    const took = performance.now() - started;
    if (!share) {
      slowSteps = count <= LEAST_STEP_ROWS && took > STEP_MOST_MS ? slowSteps + 1 : 0;
      stepRows = nextStepRows(count, took);
    }
    // Read after the frame, the layout is the one just drawn: the read costs no layout.
    if (id === drawingId && !isNearView(row.previousElementSibling)) {
      await nearView(row.previousElementSibling);
    }
  }
}

// Whether `row` is drawn within NEAR_VIEW_PX of the view's bottom.
function isNearView(row) {
  const boxes = row.getClientRects();
  return boxes.length > 0 && boxes[0].top < window.innerHeight + NEAR_VIEW_PX;
}

async function syncPackages() {
  const serverUrl = getServerUrl();
  if (!serverUrl) {
    setStatus("Please configure server URL first.");
    return;
  }
  setStatus("Syncing packages from repository folders...");
  syncPackagesButton.disabled = true;
  try {
    const response = await fetch(`${serverUrl}/packages/sync`, { method: "POST" });
    const responseBody = await response.text();
    if (!response.ok) {
      setStatus(`Sync failed (${response.status}): ${responseBody}`);
      return;
    }
    let payload;
    try {
      payload = JSON.parse(responseBody);
    } catch {
      setStatus(`Sync completed:\n${responseBody}`);
      return;
    }
    setStatus(
      `Sync completed. Scanned: ${payload.scanned_packages || 0}, Inserted: ${payload.inserted_packages || 0}`,
    );
  } catch (error) {
    setStatus(`Sync error: ${String(error)}`);
  } finally {
    syncPackagesButton.disabled = false;
  }
}

saveServerUrlButton.addEventListener("click", () => {
  const endpoint = getServerUrl();
  if (!endpoint) {
    setStatus("Server URL cannot be empty.");
    return;
  }
  localStorage.setItem(STORAGE_KEY, endpoint);
  setStatus(`Saved endpoint: ${endpoint}`);
});
osInput.addEventListener("change", updateLinuxFields);
listOsInput.addEventListener("change", updateListLinuxFields);
listOsInput.addEventListener("change", onListFilterChanged);
listDistroInput.addEventListener("change", onListFilterChanged);
listReleaseInput.addEventListener("change", onListFilterChanged);
listPackageInput.addEventListener("change", loadPackages);
tabUploadButton.addEventListener("click", () => switchScreen("upload"));
tabListButton.addEventListener("click", () => switchScreen("list"));
loadListButton.addEventListener("click", loadPackages);
syncPackagesButton.addEventListener("click", syncPackages);
dropZone.addEventListener("dragover", (event) => {
  event.preventDefault();
  dropZone.classList.add("dragging");
});
dropZone.addEventListener("dragleave", () => {
  dropZone.classList.remove("dragging");
});
dropZone.addEventListener("drop", (event) => {
  event.preventDefault();
  dropZone.classList.remove("dragging");
  assignDroppedFiles(event.dataTransfer ? event.dataTransfer.files : null);
});
selectPackageButton.addEventListener("click", () => {
  packageFileInput.click();
});
packageFileInput.addEventListener("change", () => {
  assignPackageFile(packageFileInput.files[0]);
});
uploadButton.addEventListener("click", uploadPackage);

serverUrlInput.value = localStorage.getItem(STORAGE_KEY) || "http://127.0.0.1:8080";
updateLinuxFields();
updateListLinuxFields();
switchScreen("upload");
setStatus("Ready");
refreshPackageFilters().catch((error) => {
  setStatus(`Initial filter load error: ${String(error)}`);
});
