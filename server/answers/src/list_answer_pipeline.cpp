/*
 * Copies records into batches on the caller's thread and writes full batches into the answer on a
 * worker thread, so that the two overlap. add() fills filling_, hand_on() queues it and starts the
 * worker with the first batch, and work() passes batches in queue order to write() and gives the
 * emptied buffers back. mutex_ guards the two lists, no_more_ and failure_; builder_ has no lock,
 * so finish() touches it only once the worker is joined or was never started.
 */
#include "server/answers/list_answer_pipeline.h"

#include <algorithm>

namespace qserver {
inline namespace answers {

namespace {

// The text fields of a record, in the order a batch holds them.
template <class View>
auto text_fields(View& r) {
    // add() and write() both walk this array, so its order is the byte layout of a batch and
    // cannot differ between the two.
    return std::array{&r.os,      &r.distro,   &r.release,           &r.package,
                      &r.version, &r.filename, &r.checksum_filename, &r.stored_path,
                      &r.sha256};
}

}  // namespace

void ListAnswerPipeline::add(const PackageRecordView& r) {
    const auto fields = text_fields(r);
    Batch::Record record{};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        record.lengths[i] = static_cast<std::uint32_t>(fields[i]->size());
        bytes += fields[i]->size();
    }
    record.size = r.size;
    // One copy of all nine fields, not nine appends.
    const std::size_t at = filling_.bytes.size();
    filling_.bytes.resize_and_overwrite(at + bytes, [&](char* data, std::size_t) {
        char* out = data + at;
        for (const std::string_view* field : fields)
            out = std::copy(field->begin(), field->end(), out);
        return static_cast<std::size_t>(out - data);
    });
    filling_.records.push_back(record);
    if (filling_.records.size() == kBatchRecords)
        hand_on();
}

void ListAnswerPipeline::hand_on() {
    {
        std::unique_lock lock(mutex_);
        // Waits while kQueuedBatches batches are pending, which bounds the memory a slow worker
        // can cost; failure_ ends the wait too, as a failed worker takes nothing more from the
        // queue.
        changed_.wait(lock, [&] { return full_.size() < kQueuedBatches || failure_; });
        if (failure_)
            std::rethrow_exception(failure_);
        full_.push_back(std::move(filling_));
        if (empty_.empty()) {
            filling_ = Batch{};
        } else {
            filling_ = std::move(empty_.back());
            empty_.pop_back();
        }
    }
    changed_.notify_all();
    if (!worker_.joinable())
        worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
}

void ListAnswerPipeline::work(std::stop_token stop) {
    try {
        while (!stop.stop_requested()) {
            Batch batch;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait(lock, stop, [&] { return !full_.empty() || no_more_; }))
                    return;  // abandoned
                // Tested on full_ rather than no_more_, so that batches queued before finish() set
                // the flag are still written.
                if (full_.empty())
                    return;  // all written
                batch = std::move(full_.front());
                full_.pop_front();
            }
            changed_.notify_all();  // room in the queue
            write(builder_, batch);
            batch.bytes.clear();
            batch.records.clear();
            std::lock_guard lock(mutex_);
            empty_.push_back(std::move(batch));
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        changed_.notify_all();
    }
}

void ListAnswerPipeline::write(ListAnswerBuilder& builder, const Batch& batch) {
    const char* at = batch.bytes.data();
    PackageRecordView view;
    const auto fields = text_fields(view);
    // The position runs on across fields and records: with lengths 5 and 6, the first field is
    // bytes 0 to 4 and the second bytes 5 to 10.
    for (const Batch::Record& record : batch.records) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            *fields[i] = std::string_view(at, record.lengths[i]);
            at += record.lengths[i];
        }
        view.size = record.size;
        builder.add(view);
    }
}

std::string ListAnswerPipeline::finish(std::string storage) {
    if (worker_.joinable()) {
        if (!filling_.records.empty())
            hand_on();
        {
            std::lock_guard lock(mutex_);
            no_more_ = true;
        }
        changed_.notify_all();
        worker_.join();
        if (failure_)
            std::rethrow_exception(failure_);
    } else {
        write(builder_, filling_);
    }
    return builder_.finish(std::move(storage));
}

}  // namespace answers
}  // namespace qserver
