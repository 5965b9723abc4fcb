const STORAGE_KEY = "quorvel_server_url";
// Package files are digested in slices of this size, at most three of them in memory at once;
// one of at most CHECKSUM_WHOLE_FILE_BYTES is digested whole, by the platform's faster SHA-256.
const CHECKSUM_SLICE_BYTES = 8 * 1024 * 1024;
const CHECKSUM_WHOLE_FILE_BYTES = 32 * 1024 * 1024;
// The checksum's progress bar changes at most this often.
const PROGRESS_INTERVAL_MS = 100;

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
const transferProgress = document.getElementById("transferProgress");
const transferProgressBar = document.getElementById("transferProgressBar");
const transferProgressText = document.getElementById("transferProgressText");
const uploadScreens = document.querySelectorAll(".upload-screen");
const listScreens = document.querySelectorAll(".list-screen");

let selectedPackageFile = null;

// Refreshes and loads may overlap; each one takes the next number when it starts, and only the
// newest of its kind may change the lists, the table, the message or the Load Packages button.
// An answer that comes back after a newer one was started is dropped.
let latestRefreshId = 0;
let latestLoadId = 0;
// Uploads may overlap too; the progress bar follows the one started last.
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

// The checksum's progress as a bar with the percentage and the rate; only the newest upload
// shows its progress. The worker reports every slice, so the bar changes at most every
// PROGRESS_INTERVAL_MS, and at the end.
function startChecksumProgress(uploadId) {
  const startedAt = performance.now();
  let shownAt = -Infinity;
  const show = (done, total) => {
    const now = performance.now();
    if (uploadId !== latestUploadId || (done < total && now - shownAt < PROGRESS_INTERVAL_MS)) {
      return;
    }
    shownAt = now;
    const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 100;
    const seconds = (now - startedAt) / 1000;
    const rate = seconds > 0 ? done / 1e6 / seconds : 0;
    transferProgressBar.value = percent;
    transferProgressText.textContent = `${percent} % · ${rate.toFixed(1)} MB/s`;
    transferProgress.classList.remove("hidden");
  };
  show(0, 1);
  return show;
}

// The transfer's progress. The page cannot learn how many bytes have gone out: only upload
// event listeners would tell, and they turn the upload into a preflighted request, which a
// server need not answer. So the bar moves without a value, beside the package's size and the
// seconds elapsed. Returns the function that ends it.
function startTransferClock(uploadId, totalBytes) {
  const startedAt = performance.now();
  const show = () => {
    if (uploadId !== latestUploadId) {
      return;
    }
    const seconds = Math.floor((performance.now() - startedAt) / 1000);
    transferProgressBar.removeAttribute("value");
    transferProgressText.textContent = `${(totalBytes / 1e6).toFixed(1)} MB · ${seconds} s`;
    transferProgress.classList.remove("hidden");
  };
  show();
  const timer = setInterval(show, 1000);
  return () => {
    clearInterval(timer);
    hideProgress(uploadId);
  };
}

function hideProgress(uploadId) {
  if (uploadId === latestUploadId) {
    transferProgress.classList.add("hidden");
  }
}

// Digests the file in the checksum worker; `onProgress` gets the bytes digested so far.
function digestPackageFile(file, onProgress) {
  return new Promise((resolve, reject) => {
    const worker = new Worker("./checksum-worker.js");
    worker.addEventListener("message", (event) => {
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
    });
    worker.addEventListener("error", (event) => {
      worker.terminate();
      reject(new Error(event.message || "The checksum worker could not run."));
    });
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
  const showDigested = startChecksumProgress(uploadId);
  let checksum;
  try {
    checksum = await createChecksumFile(packageFile, (done) => showDigested(done, packageFile.size));
  } catch (error) {
    // The file could not be read or digested (it may have changed or gone since it was chosen).
    hideProgress(uploadId);
    setStatus(`Upload error: ${String(error)}`);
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
  const stopTransferClock = startTransferClock(uploadId, packageFile.size);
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
    stopTransferClock();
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
    const responseBody = await response.text();
    if (loadId !== latestLoadId) {
      return;
    }
    if (!response.ok) {
      setStatus(`Load failed (${response.status}): ${responseBody}`);
      return;
    }
    const payload = JSON.parse(responseBody);
    renderPackageRows(payload.packages || []);
    setStatus(`Loaded ${payload.packages ? payload.packages.length : 0} package records.`);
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

// A long answer goes into the table whole, every record a row of text, in bodies of CHUNK_ROWS
// rows: the first at once, the others built a slice of about BUILD_SLICE_MS per task. The
// engine's cost is in styling and laying out rows, not in building them, and it styles rows
// even where content-visibility skips their layout, so a body is first kept out of the drawing
// (hidden) behind a spacer of its estimated height, which keeps the scroll bar right. A body is
// drawn as soon as its spacer comes near the view, and the others a few a frame, in order, so
// that the window answers input throughout. A drawn body off screen skips layout and paint,
// sized by the same estimate until it is first shown. Every value is read before the table is
// touched, so a record that cannot be read leaves the table as it was. A newer drawing, or
// emptying the table, ends an unfinished one.
const CHUNK_ROWS = 100;
const BUILD_SLICE_MS = 20;
const REVEAL_FRAME_MS = 40;
const REVEAL_MOST = 8;
// A body this far out of the view already counts as near it.
const NEAR_VIEW_PX = 1000;
// For a table that is not shown (the List screen hidden) when its first rows go in.
const ROW_HEIGHT_GUESS_PX = 50;
let latestDrawId = 0;

function clearPackageRows() {
  latestDrawId += 1;
  for (const chunk of Array.from(packageTableBody.parentElement.tBodies)) {
    if (chunk !== packageTableBody) {
      chunk.remove();
    }
  }
  packageTableBody.replaceChildren();
}

// The template of a row: four cells, each holding an empty text. A copy of it costs far less
// than a row built element by element.
const rowTemplate = document.createElement("tr");
for (let k = 0; k < 4; k += 1) {
  const cell = document.createElement("td");
  cell.append(document.createTextNode(""));
  rowTemplate.append(cell);
}

// A member's text in its cell; a missing or false one is an empty cell. Throws for a value with
// no text, before anything is drawn.
function cellText(value) {
  return value ? String(value) : "";
}

// Appends to `rows` one row for each four texts from `from` to `to`.
function appendPackageRows(rows, values, from, to) {
  for (let i = from; i < to; i += 4) {
    const row = rowTemplate.cloneNode(true);
    let cell = row.firstChild;
    for (let k = i; k < i + 4; k += 1) {
      cell.firstChild.data = values[k];
      cell = cell.nextSibling;
    }
    rows.append(row);
  }
}

function renderPackageRows(packages) {
  if (!Array.isArray(packages) || packages.length === 0) {
    clearPackageRows();
    const row = document.createElement("tr");
    const cell = document.createElement("td");
    cell.colSpan = 4;
    cell.textContent = "No packages found";
    row.append(cell);
    packageTableBody.replaceChildren(row);
    return;
  }
  const values = new Array(packages.length * 4);
  let at = 0;
  for (const record of packages) {
    values[at] = cellText(record.version);
    values[at + 1] = cellText(record.filename);
    values[at + 2] = cellText(record.checksum_filename);
    values[at + 3] = cellText(record.stored_path);
    at += 4;
  }
  clearPackageRows();
  const drawId = latestDrawId;
  const chunkValues = CHUNK_ROWS * 4;
  const first = document.createDocumentFragment();
  appendPackageRows(first, values, 0, Math.min(values.length, chunkValues));
  packageTableBody.replaceChildren(first);
  if (values.length <= chunkValues) {
    return;
  }
  // The one layout the drawing asks for: the first rows' height, to size the spacers.
  const shownHeight = packageTableBody.offsetHeight;
  const rowHeight = shownHeight > 0 ? shownHeight / CHUNK_ROWS : ROW_HEIGHT_GUESS_PX;
  drawOtherBodies(drawId, values, rowHeight);
}

// Builds the bodies after the first, each hidden behind its spacer, and draws them.
function drawOtherBodies(drawId, values, rowHeight) {
  const table = packageTableBody.parentElement;
  const chunkValues = CHUNK_ROWS * 4;
  // In table order; `built` values are in bodies, `shown` bodies are drawn.
  const bodies = [];
  let built = chunkValues;
  let shown = 0;
  const reveal = (body) => {
    body.spacer.remove();
    body.chunk.hidden = false;
    shown += 1;
  };
  // Where a body is in the page: its spacer's place until it is drawn.
  const placeOf = (body) => (body.chunk.hidden ? body.spacer : body.chunk).getBoundingClientRect();

  // The bodies are built a few at a time, each task taking about BUILD_SLICE_MS.
  const buildSome = () => {
    if (drawId !== latestDrawId) {
      return;
    }
    const until = performance.now() + BUILD_SLICE_MS;
    const items = document.createDocumentFragment();
    do {
      const to = Math.min(values.length, built + chunkValues);
      const height = `${Math.round(((to - built) / 4) * rowHeight)}px`;
      const spacer = document.createElement("tbody");
      spacer.className = "row-chunk-spacer";
      spacer.style.height = height;
      const chunk = document.createElement("tbody");
      chunk.className = "row-chunk";
      chunk.hidden = true;
      chunk.style.containIntrinsicHeight = `auto ${height}`;
      appendPackageRows(chunk, values, built, to);
      items.append(spacer, chunk);
      bodies.push({ spacer, chunk });
      built = to;
    } while (built < values.length && performance.now() < until);
    table.append(items);
    if (built < values.length) {
      setTimeout(buildSome, 0);
    }
  };

  // The hidden bodies near the view, found by their places (one layout a frame, which the
  // frame does anyway); they are drawn after the search, so that it reads no layout it changed.
  const nearView = () => {
    let low = 0;
    let high = bodies.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (placeOf(bodies[middle]).bottom < -NEAR_VIEW_PX) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    const near = [];
    const end = innerHeight + NEAR_VIEW_PX;
    for (let i = low; i < bodies.length && placeOf(bodies[i]).top < end; i += 1) {
      if (bodies[i].chunk.hidden) {
        near.push(bodies[i]);
      }
    }
    return near;
  };

  // Each frame, the hidden bodies near the view are drawn, and a few others in order: one more
  // each frame while frames stay shorter than REVEAL_FRAME_MS (up to REVEAL_MOST), half as
  // many after a longer one. Nothing is drawn while the table is not shown (another screen).
  let perFrame = 1;
  let lastFrame = 0;
  let next = 0;
  const revealSome = (now) => {
    if (drawId !== latestDrawId) {
      return;
    }
    if (lastFrame > 0) {
      perFrame =
        now - lastFrame < REVEAL_FRAME_MS
          ? Math.min(REVEAL_MOST, perFrame + 1)
          : Math.max(1, perFrame >> 1);
    }
    lastFrame = now;
    if (table.getClientRects().length > 0) {
      for (const body of nearView()) {
        reveal(body);
      }
      for (let k = 0; k < perFrame && next < bodies.length; next += 1) {
        if (bodies[next].chunk.hidden) {
          reveal(bodies[next]);
          k += 1;
        }
      }
    }
    if (shown < bodies.length || built < values.length) {
      requestAnimationFrame(revealSome);
    }
  };
  setTimeout(buildSome, 0);
  requestAnimationFrame(revealSome);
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
