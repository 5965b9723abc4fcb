// KeptFiles shared through an object store: what it takes from the store, and what a sync removes
// there (the same rules as in the root), against a store double that holds view files in memory.
#include "kept_files.h"

#include "base/sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

// Only the view files are held; every other operation fails.
class ViewFilesStore final : public FileStore {
  public:
    // What the store holds under one key. Tests may insert these directly with a `written` of
    // their choosing, in seconds since the epoch, to make a file look old.
    struct File {
        std::string text;
        std::int64_t written = 0;
    };
    std::map<std::string, File> files;
    // Every key asked to be removed, whether or not it was held. It outlasts the entry in `files`,
    // so a test can tell a removal from a key that was never there.
    std::set<std::string> removed;
    // Counts calls, not keys: four names asked for in one call add 1.
    int fetches = 0;  // calls of view_files

    bool keeps_view_files() const override { return true; }
    // The answer has one slot for each key, in the order of the keys, so a caller can match them
    // by position. A missing key and a text longer than `max_bytes` both give an empty slot, not
    // an error; a text of exactly `max_bytes` is returned.
    base::Result<std::vector<std::optional<std::string>>> view_files(
        const std::vector<std::string>& keys, std::size_t max_bytes) override {
        ++fetches;
        std::vector<std::optional<std::string>> out;
        for (const auto& k : keys) {
            auto it = files.find(k);
            out.push_back(it == files.end() || it->second.text.size() > max_bytes
                              ? std::nullopt
                              : std::optional<std::string>(it->second.text));
        }
        return out;
    }
    // Stamps the present time and replaces any earlier text and time under the key, so a file that
    // must look old has to be put in `files` directly.
    base::Result<void> write_view_file(const std::string& key, std::string_view text) override {
        files[key] = File{std::string(text), std::time(nullptr)};
        return {};
    }
    base::Result<std::vector<ViewFileName>> view_file_names(const std::string& folder) override {
        std::vector<ViewFileName> names;
        // The slash is part of the prefix, so a sibling such as ".apt/controls2/x" does not match
        // the folder ".apt/controls". Names come back without folder and slash: ".apt/controls/ab"
        // gives "ab".
        for (const auto& [key, f] : files)
            if (key.starts_with(folder + "/"))
                names.push_back({key.substr(folder.size() + 1), f.written});
        return names;
    }
    // Removing a key that is not held succeeds too, and is still recorded.
    base::Result<void> remove_view_file(const std::string& key) override {
        removed.insert(key);
        files.erase(key);
        return {};
    }

    base::Result<std::unique_ptr<StagedFile>> stage() override { return no(); }
    base::Result<Published> publish(StagedFile&, const std::string&, const std::string&,
                                    std::string_view) override {
        return no();
    }
    // Returns nothing, so unlike its neighbours it cannot report a failure; it does nothing.
    void remove(const std::string&, const std::string&) override {}
    base::Result<void> erase(const std::string&, const std::string&) override { return no(); }
    base::Result<Published> link_or_copy(const std::string&, const StoredDigest&,
                                         const std::string&, const std::string&,
                                         std::string_view) override {
        return no();
    }
    base::Result<void> keep_for_snapshot(const std::string&, const StoredDigest&,
                                         const std::string&) override {
        return no();
    }
    base::Result<std::vector<std::string>> snapshot_area_names(const std::string&) override {
        return no();
    }
    base::Result<void> drop_from_snapshot_area(const std::string&) override { return no(); }
    base::Result<std::optional<base::UniqueFd>> open_from_snapshot_area(
        const std::string&) override {
        return no();
    }
    base::Result<StoredDigest> digest(const std::string&) override { return no(); }
    base::Result<std::optional<StoredDigest>> stored(const std::string&) override { return no(); }
    base::Result<std::optional<std::string>> companion_text(const std::string&,
                                                            std::size_t) override {
        return no();
    }
    base::Result<void> write_companion(const std::string&, const std::string&,
                                       std::string_view) override {
        return no();
    }
    base::Result<void> walk(const std::function<void(const WalkEntry&)>&) override { return no(); }
    base::Result<std::optional<base::UniqueFd>> open_object(const std::string&) override {
        return no();
    }

  private:
    // The bare unexpected value converts to a Result of whatever type the caller returns, so one
    // helper serves all the refused operations.
    static std::unexpected<base::Error> no() { return base::fail("not in this double"); }
};

const std::string kTag = "quorvel-control 2";

// A SHA-256 in hexadecimal, 64 digits, the same for the same n in every run.
std::string name_of(int n) {
    return base::sha256_hex("package " + std::to_string(n));
}

class SharedKeptFiles : public ::testing::Test {
  protected:
    // The directory has to exist before it is opened, and the descriptor has to be open before
    // KeptFiles is given it.
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("quorvel-kept-test-" + std::to_string(rd()));
        fs::create_directories(dir_);
        root_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd_, 0);
        // The folder names here and the path in key_of must agree, or the tests would look under
        // keys that KeptFiles does not use.
        kept_ = std::make_unique<KeptFiles>(root_fd_, std::vector<std::string>{".apt", "controls"},
                                            kTag, "control files", 1 << 20);
        kept_->share_through(&store_);
    }
    void TearDown() override {
        // KeptFiles goes before its descriptor is closed: a closed number may be given to another
        // file.
        kept_.reset();
        ::close(root_fd_);
        std::error_code ec;
        // The error code overload keeps a failed cleanup from throwing.
        fs::remove_all(dir_, ec);
    }
    std::string key_of(const std::string& name) const { return ".apt/controls/" + name; }

    fs::path dir_;
    int root_fd_ = -1;
    ViewFilesStore store_;
    // Declared after `store_`, whose address it is given, so that it is also destroyed before it.
    std::unique_ptr<KeptFiles> kept_;
};

TEST_F(SharedKeptFiles, KeptInTheStoreAndTakenBackOnAnEmptyRoot) {
    ASSERT_TRUE(kept_->keep(name_of(1), "for one\n"));
    ASSERT_TRUE(store_.files.contains(key_of(name_of(1))));
    const std::string text = store_.files[key_of(name_of(1))].text;
    EXPECT_EQ(KeptFiles::content_of(kTag, text), "for one\n");

    // Another root: the store's whole files come back; one cut short, of another format or
    // missing does not.
    fs::remove_all(dir_ / ".apt");
    // Only the last byte is missing and the tag is intact, so the tag alone cannot show that this
    // file is damaged.
    store_.files[key_of(name_of(2))] = {text.substr(0, text.size() - 1), 0};
    store_.files[key_of(name_of(3))] = {KeptFiles::text_of("quorvel-control 1", "old"), 0};
    // One whole file, one cut short, one under another tag and one the store lacks, all asked for
    // together.
    kept_->take_from_store({name_of(1), name_of(2), name_of(3), name_of(4)});
    EXPECT_EQ(store_.fetches, 1);
    EXPECT_TRUE(fs::exists(dir_ / ".apt/controls" / name_of(1)));
    for (int n : {2, 3, 4})
        EXPECT_FALSE(fs::exists(dir_ / ".apt/controls" / name_of(n))) << n;
    EXPECT_EQ(kept_->load(name_of(1)), "for one\n");
    // What the store did not have is not asked again, one load at a time.
    EXPECT_EQ(kept_->load(name_of(4)), std::nullopt);
    // Still 1 after both loads: name 1 came back without another fetch, and the miss of name 4 was
    // remembered.
    EXPECT_EQ(store_.fetches, 1);
    // A name no build fetched is asked of the store by load itself.
    store_.files[key_of(name_of(5))] = {KeptFiles::text_of(kTag, "for five\n"), 0};
    // Name 5 was not among the names taken above, so no miss is remembered for it and this load
    // makes the second fetch.
    EXPECT_EQ(kept_->load(name_of(5)), "for five\n");
    EXPECT_EQ(store_.fetches, 2);
}

TEST_F(SharedKeptFiles, ASyncRemovesTheStoresUnnamedFilesByTheRootsRules) {
    const std::int64_t now = std::time(nullptr);
    const std::string old_text = KeptFiles::text_of(kTag, "x");
    struct Case {
        std::string name;
        std::int64_t written;
        bool named, removed;
    };
    // The ages lie on both sides of the spare time: an unnamed file 3600 seconds old must go, one
    // of 60 seconds must stay. The last two are old and unnamed as well, so only the form of their
    // names, one of them a digit short at 63, can keep them.
    const std::vector<Case> cases = {
        {name_of(1), now - 3600, true, false},          // named by a record
        {name_of(2), now - 3600, false, true},          // of no record, old
        {name_of(3), now - 60, false, false},           // of no record, written a minute ago
        {"not-a-kept-name", now - 3600, false, false},  // not one of its names
        {name_of(4).substr(0, 63), now - 3600, false, false},
    };
    std::set<std::string> current;
    for (const auto& c : cases) {
        // Put in directly, since write_view_file would make every file new.
        store_.files[key_of(c.name)] = {old_text, c.written};
        if (c.named)
            current.insert(c.name);
    }
    kept_->remove_except(current, kKeptFilesSpareSeconds);
    // Checked in both directions: a file wrongly removed fails here just as one wrongly left does.
    for (const auto& c : cases)
        EXPECT_EQ(store_.removed.contains(key_of(c.name)), c.removed) << c.name;
}

}  // namespace
