// Script bodies that raise a desktop file drag's events in the page, run in a script world of
// the runtime's own so that the page can neither see nor call them. Each is the body of an async
// function; its arguments arrive as local variables. The element under the pointer gets the
// events a browser raises: "dragenter"/"dragleave" when it changes, "dragover" at each move,
// "drop" with the dropped files in its DataTransfer.
#pragma once

namespace runtime::drop::scripts {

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

// Arguments: accept, the marker type of the runtime's pick. Clicks a detached file input that
// accepts only that type; the engine asks the runtime for its files, and the runtime answers that
// request with the dropped paths. The files the input then holds are the engine's own
// file-backed File objects: nothing is read until the page reads them.
inline constexpr const char* kPick = R"JS(
const state = (globalThis.fileDragState ??= { target: null });
const input = document.createElement("input");
input.type = "file";
input.multiple = true;
input.accept = accept;
state.picks ??= new Map();
state.picks.set(accept, new Promise((resolve) => {
  input.addEventListener("change", () => resolve(Array.from(input.files)), { once: true });
  input.addEventListener("cancel", () => resolve([]), { once: true });
}));
input.click();
)JS";

// Arguments: x, y; pick, the marker of the pick whose files go with the drop ("": it holds
// none). Raises "drop" on the element under the pointer.
inline constexpr const char* kDrop = R"JS(
const state = (globalThis.fileDragState ??= { target: null });
state.target = null;
const picked = state.picks?.get(pick);
state.picks?.delete(pick);
const files = picked ? await picked : [];
const transfer = new DataTransfer();
for (const file of files) transfer.items.add(file);
const target = document.elementFromPoint(x, y) ?? document.documentElement;
if (!target) return false;
return !target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, composed: true,
                                                     clientX: x, clientY: y, dataTransfer: transfer }));
)JS";

}  // namespace runtime::drop::scripts
