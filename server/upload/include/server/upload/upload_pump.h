// An upload's body fed to its form reader on a thread of its own, so that writing the staged file
// never holds up the thread that accepts and answers: when the file system stalls, only this
// upload waits. The bytes queued for the thread are bounded; past the bound the connection stops
// being read until the thread has caught up.
#pragma once

#include "server/upload/upload_form.h"

#include "base/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace qserver {
inline namespace upload {

class UploadPump {
  public:
    // The queued bytes, once freed, count towards `budget`'s next trim (none: not counted).
    UploadPump(std::unique_ptr<UploadFormReader> reader, MemoryBudget* budget);
    // Abandons the upload: the thread drops what is queued and discards what the reader staged,
    // on its own time.
    ~UploadPump();
    UploadPump(const UploadPump&) = delete;
    UploadPump& operator=(const UploadPump&) = delete;

    // Queues a piece of the body; the first failure the reader met so far, if any.
    base::Result<void> push(std::string_view bytes);
    // False while the queue is over its bound; `wake` is then called, on the pump's thread, once
    // it has room again.
    bool has_room(std::function<void()> wake);
    // Waits until every queued byte has been read, then ends the form; `stalled` when the reader
    // takes no piece for `stall_bound` (the file system holds it up). Not on the main thread.
    base::Result<UploadForm> finish(std::chrono::seconds stall_bound);
    // The form at once when every queued byte has been read already; nullopt otherwise.
    std::optional<base::Result<UploadForm>> finish_if_idle();

  private:
    struct State;
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace upload
}  // namespace qserver
