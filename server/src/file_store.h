// The file store: where package bytes live, addressed by keys that are "/"-joined safe path
// components ("linux/debian/12/kelbo-core/1.2.0/kelbo-core_1.2.0_amd64.deb"). The server talks to
// it only through this interface; LocalFileStore is the folder-tree implementation. Methods may
// be called from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {

// Bytes being received, not yet visible under any key. Destroying a staged file that was not
// published discards it.
class StagedFile {
  public:
    virtual ~StagedFile() = default;
    // False and a reason on failure.
    virtual bool write(const void* data, std::size_t size, std::string& error) = 0;
    // Makes the written bytes durable; no write may follow.
    virtual bool finish(std::string& error) = 0;
    // True once a write or finish failed for want of space (the upload gets 507, not 500).
    virtual bool out_of_space() const { return false; }
};

struct StoredDigest {
    std::string sha256;
    std::uint64_t size = 0;
};

// One entry met by FileStore::walk: the key split into components, and whether it is a regular
// file (anything else that is not a folder: a link, a device, a socket).
struct WalkEntry {
    std::vector<std::string> components;
    bool regular_file = true;
};

class FileStore {
  public:
    // `blocked`: the key's place is taken by something that is not a folder or not a regular
    // file (a link, a fifo, a device); the error names it.
    enum class Publish { stored, exists, blocked, failed };

    virtual ~FileStore() = default;

    virtual std::unique_ptr<StagedFile> stage(std::string& error) = 0;
    // Makes the staged bytes visible under `key`, never replacing an object already there
    // (`exists`), together with a small companion text under `sidecar_key`. Durable on return.
    virtual Publish publish(StagedFile& staged, const std::string& key,
                            const std::string& sidecar_key, std::string_view sidecar_text,
                            std::string& error) = 0;
    // Removes an object and its companion (used to undo a publish whose index record failed).
    virtual void remove(const std::string& key, const std::string& sidecar_key) = 0;
    // SHA-256 and size of a stored object; nullopt and a reason when it cannot be read (also when
    // it is not a regular file).
    virtual std::optional<StoredDigest> digest(const std::string& key, std::string& error) = 0;
    // Calls `visit` for every object that is not one of the store's own (hidden) files.
    // Returns false and a reason when the walk could not start.
    virtual bool walk(const std::function<void(const WalkEntry&)>& visit, std::string& error) = 0;
};

}  // namespace qserver
