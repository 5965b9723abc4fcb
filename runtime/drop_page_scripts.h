// Script bodies that raise a desktop file drag's events in the page, run in a script world of
// the shell's own so that the page can neither see nor call them. Each is the body of an async
// function; its arguments arrive as local variables. The element under the pointer gets the
// events a browser raises: "dragenter"/"dragleave" when it changes, "dragover" at each move,
// "drop" with the dropped files in its DataTransfer.
#pragma once

namespace runtime::drop_scripts {

inline constexpr const char* kWorld = "runtime-file-drop";

// Arguments: x, y (CSS pixels in the viewport). Returns whether the page accepts a drop there
// (it cancelled "dragover").
inline constexpr const char* kOver = R"JS(
const state = (globalThis.fileDragState ??= { target: null });
const target = document.elementFromPoint(x, y) ?? document.documentElement;
if (!target) return false;
const init = (cancelable) => ({ bubbles: true, cancelable, composed: true, clientX: x, clientY: y,
                                dataTransfer: new DataTransfer() });
if (state.target !== target) {
  target.dispatchEvent(new DragEvent("dragenter", init(true)));
  if (state.target?.isConnected) state.target.dispatchEvent(new DragEvent("dragleave", init(false)));
  state.target = target;
}
return !target.dispatchEvent(new DragEvent("dragover", init(true)));
)JS";

// No arguments: the drag left the view.
inline constexpr const char* kLeave = R"JS(
const state = globalThis.fileDragState;
const target = state?.target;
if (state) state.target = null;
if (target?.isConnected)
  target.dispatchEvent(new DragEvent("dragleave", { bubbles: true, composed: true,
                                                    dataTransfer: new DataTransfer() }));
)JS";

// Arguments: x, y; files, JSON text of a list of {url, name, type, modified} (modified in
// milliseconds since the epoch), one entry per dropped file. Each file's bytes
// are fetched once from its one-time address; one that cannot be read is left out.
inline constexpr const char* kDrop = R"JS(
const state = (globalThis.fileDragState ??= { target: null });
state.target = null;
const transfer = new DataTransfer();
for (const file of JSON.parse(files)) {
  try {
    const response = await fetch(file.url, { cache: "no-store" });
    if (!response.ok) continue;
    const bytes = await response.blob();
    transfer.items.add(new File([bytes], file.name, { type: file.type, lastModified: file.modified }));
  } catch (error) {
    // A file that vanished or became unreadable since the drop is not offered.
  }
}
const target = document.elementFromPoint(x, y) ?? document.documentElement;
if (!target) return false;
return !target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, composed: true,
                                                     clientX: x, clientY: y, dataTransfer: transfer }));
)JS";

}  // namespace runtime::drop_scripts
