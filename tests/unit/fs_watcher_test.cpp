#include "platform/fs_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// ---- Fixture helpers ---------------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/fsw-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void make_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// One write() call: exactly one modification record from the kernel.
void append_once(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Gathers what the watcher reports, as "Kind path" lines in arrival order.
class Recorder {
public:
    FsWatcher::Callback callback() {
        return [this](WatchBatch batch) {
            EXPECT_FALSE(batch.empty());
            {
                std::lock_guard lock(mutex_);
                for (const WatchItem& item : batch) {
                    if (auto* event = std::get_if<ChangeEvent>(&item)) {
                        EXPECT_EQ(event->paths.size(), 1u);
                        for (const std::string& path : event->paths) {
                            lines_.push_back(std::string(kind_text(event->kind)) + " " + path);
                        }
                    } else if (auto* error = std::get_if<Error>(&item)) {
                        errors_.push_back(error->message);
                    } else {
                        limits_.push_back(std::get<WatchLimitReached>(item));
                    }
                }
            }
            if (after_batch) after_batch();
        };
    }

    // Waits (up to a few seconds) until `line` has arrived.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 5s) {
        return wait_until(
            [&](const std::vector<std::string>& lines) {
                for (const std::string& seen : lines) {
                    if (seen == line) return true;
                }
                return false;
            },
            limit);
    }

    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (done(lines_)) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<WatchLimitReached> limits() {
        std::lock_guard lock(mutex_);
        return limits_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Runs on the watcher's reader thread after each batch was recorded; a test that blocks
    // in it holds the reader up as a starved process would.
    std::function<void()> after_batch;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> errors_;
    std::vector<WatchLimitReached> limits_;
};

std::unique_ptr<FsWatcher> start_watcher(Recorder& recorder) {
    auto created = FsWatcher::create(recorder.callback());
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    return created.ok() ? std::move(created).value() : nullptr;
}

std::string line(ChangeKind kind, const std::string& path) {
    return std::string(kind_text(kind)) + " " + path;
}

// ---- Tests -------------------------------------------------------------------------------------

TEST(FsWatcherKindText, NamesEveryKind) {
    EXPECT_EQ(kind_text(ChangeKind::Create), "Create(Any)");
    EXPECT_EQ(kind_text(ChangeKind::Remove), "Remove(Any)");
    EXPECT_EQ(kind_text(ChangeKind::Modify), "Modify(Any)");
    EXPECT_EQ(kind_text(ChangeKind::RenameFrom), "Modify(Name(From))");
    EXPECT_EQ(kind_text(ChangeKind::RenameTo), "Modify(Name(To))");
}

// Each case prepares a tree, starts watching it, acts, and expects exactly the listed events
// (paths relative to the watched folder, "@out/..." meaning the unwatched sibling folder).
struct Case {
    const char* name;
    std::function<void(const TempDir& root, const TempDir& out)> setup;
    std::function<void(const TempDir& root, const TempDir& out)> act;
    std::vector<std::pair<ChangeKind, std::string>> expected;
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.name; }

using K = ChangeKind;

const std::string kBadUtf8 = std::string("caf\xe9-\xff\xfe.txt");

std::vector<Case> cases() {
    return {
        {"create",
         nullptr,
         [](const TempDir& root, const TempDir&) { make_file(root / "new.txt"); },
         {{K::Create, "new.txt"}}},
        {"write",
         [](const TempDir& root, const TempDir&) { make_file(root / "f.txt"); },
         [](const TempDir& root, const TempDir&) { append_once(root / "f.txt", "hello"); },
         {{K::Modify, "f.txt"}}},
        {"chmod",
         [](const TempDir& root, const TempDir&) { make_file(root / "f.txt"); },
         [](const TempDir& root, const TempDir&) {
             ASSERT_EQ(::chmod((root / "f.txt").c_str(), 0600), 0);
         },
         {{K::Modify, "f.txt"}}},
        {"rename in one folder",
         [](const TempDir& root, const TempDir&) { make_file(root / "a.txt"); },
         [](const TempDir& root, const TempDir&) { move(root / "a.txt", root / "b.txt"); },
         {{K::RenameFrom, "a.txt"}, {K::RenameTo, "b.txt"}}},
        {"rename across subfolders",
         [](const TempDir& root, const TempDir&) {
             make_dir(root / "s1");
             make_dir(root / "s2");
             make_file(root / "s1/a.txt");
         },
         [](const TempDir& root, const TempDir&) { move(root / "s1/a.txt", root / "s2/c.txt"); },
         {{K::RenameFrom, "s1/a.txt"}, {K::RenameTo, "s2/c.txt"}}},
        {"move out of the tree",
         [](const TempDir& root, const TempDir&) { make_file(root / "f.txt"); },
         [](const TempDir& root, const TempDir& out) { move(root / "f.txt", out / "f.txt"); },
         {{K::Remove, "f.txt"}}},
        {"move into the tree",
         [](const TempDir&, const TempDir& out) { make_file(out / "f.txt"); },
         [](const TempDir& root, const TempDir& out) { move(out / "f.txt", root / "f.txt"); },
         {{K::Create, "f.txt"}}},
        {"nested subfolder change",
         [](const TempDir& root, const TempDir&) {
             make_dir(root / "a");
             make_dir(root / "a/b");
             make_dir(root / "a/b/c");
             make_file(root / "a/b/c/deep.txt");
         },
         [](const TempDir& root, const TempDir&) { append_once(root / "a/b/c/deep.txt", "x"); },
         {{K::Modify, "a/b/c/deep.txt"}}},
        {"delete a non-empty folder",
         [](const TempDir& root, const TempDir&) {
             make_dir(root / "d");
             make_dir(root / "d/sub");
             make_file(root / "d/sub/z");
             make_file(root / "d/x");
         },
         [](const TempDir& root, const TempDir&) {
             ASSERT_EQ(::unlink((root / "d/sub/z").c_str()), 0);
             ASSERT_EQ(::rmdir((root / "d/sub").c_str()), 0);
             ASSERT_EQ(::unlink((root / "d/x").c_str()), 0);
             ASSERT_EQ(::rmdir((root / "d").c_str()), 0);
         },
         {{K::Remove, "d/sub/z"}, {K::Remove, "d/sub"}, {K::Remove, "d/x"}, {K::Remove, "d"}}},
        {".git and node_modules are ordinary folders",
         [](const TempDir& root, const TempDir&) {
             make_dir(root / ".git");
             make_file(root / ".git/index");
             make_dir(root / "node_modules");
         },
         [](const TempDir& root, const TempDir&) {
             append_once(root / ".git/index", "x");
             make_dir(root / "node_modules/pkg");
             make_file(root / "node_modules/pkg/index.js");
         },
         {{K::Modify, ".git/index"},
          {K::Create, "node_modules/pkg"},
          {K::Create, "node_modules/pkg/index.js"}}},
        {"name that is not UTF-8",
         nullptr,
         [](const TempDir& root, const TempDir&) { make_file(root / kBadUtf8); },
         {{K::Create, kBadUtf8}}},
        {"renamed folder reports under its new name",
         [](const TempDir& root, const TempDir&) {
             make_dir(root / "old");
             make_dir(root / "old/inner");
         },
         [](const TempDir& root, const TempDir&) {
             move(root / "old", root / "new");
             make_file(root / "new/inner/f.txt");
         },
         {{K::RenameFrom, "old"}, {K::RenameTo, "new"}, {K::Create, "new/inner/f.txt"}}},
        {"folder moved out is no longer followed",
         [](const TempDir& root, const TempDir&) {
             make_dir(root / "d");
             make_file(root / "d/f");
         },
         [](const TempDir& root, const TempDir& out) {
             move(root / "d", out / "d");
             append_once(out / "d/f", "x");
             make_file(out / "d/g");
         },
         {{K::Remove, "d"}}},
    };
}

class FsWatcherCase : public ::testing::TestWithParam<Case> {};

TEST_P(FsWatcherCase, ReportsExactly) {
    const Case& test = GetParam();
    TempDir root;
    TempDir out;
    ASSERT_FALSE(root.path().empty());
    ASSERT_FALSE(out.path().empty());
    if (test.setup) test.setup(root, out);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    test.act(root, out);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Records are delivered in order, so once this one is in, everything before it is too.
    make_file(root / "zz-marker");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")));

    std::vector<std::string> expected;
    for (const auto& [kind, rel] : test.expected) expected.push_back(line(kind, root / rel));
    expected.push_back(line(K::Create, root / "zz-marker"));
    EXPECT_EQ(recorder.lines(), expected);
    EXPECT_TRUE(recorder.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, FsWatcherCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Files made right after their folder race the watch being added on that folder: some are
// seen only by the scan of the new folder, some only by the kernel, some by both.
TEST(FsWatcher, BurstIntoNewFoldersReportsEveryFileOnce) {
    constexpr int kFolders = 10;
    constexpr int kFiles = 200;
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    std::map<std::string, int> expected;
    for (int folder = 0; folder < kFolders; ++folder) {
        const std::string dir = root / ("d" + std::to_string(folder));
        make_dir(dir);
        expected[line(K::Create, dir)] = 1;
        std::string parent = dir;
        if (folder % 2 == 1) {  // one level deeper: a folder found by the scan itself
            parent = dir + "/s";
            make_dir(parent);
            expected[line(K::Create, parent)] = 1;
        }
        for (int file = 0; file < kFiles; ++file) {
            const std::string path = parent + "/f" + std::to_string(file);
            make_file(path);
            expected[line(K::Create, path)] = 1;
        }
    }
    make_file(root / "zz-marker");
    expected[line(K::Create, root / "zz-marker")] = 1;
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")));

    std::map<std::string, int> seen;
    for (const std::string& text : recorder.lines()) ++seen[text];
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(recorder.errors().empty());
}

// A name the scan of a new folder reported must not hide a later re-creation of that name, and
// must not be announced twice. Depending on where the scan lands in the race, the kernel's
// records for f may or may not also be seen; either way the history of f has to alternate and
// end in a Create.
TEST(FsWatcher, RecreatedNameInNewFolderIsReportedAgain) {
    constexpr int kFolders = 30;
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    for (int i = 0; i < kFolders; ++i) {
        const std::string dir = root / ("d" + std::to_string(i));
        make_dir(dir);
        make_file(dir + "/f");
        ASSERT_EQ(::unlink((dir + "/f").c_str()), 0);
        make_file(dir + "/f");
    }
    make_file(root / "zz-marker");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")));

    std::map<std::string, std::vector<std::string>> history;
    for (const std::string& text : recorder.lines()) {
        if (text.ends_with("/f")) history[text.substr(text.find(' ') + 1)].push_back(text);
    }
    ASSERT_EQ(history.size(), static_cast<size_t>(kFolders));
    for (const auto& [path, events] : history) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), line(K::Create, path));
        for (size_t i = 1; i < events.size(); ++i) {
            EXPECT_NE(events[i], events[i - 1]) << path << " reported twice in a row";
        }
    }
}

// Follows Create and Remove per path through a whole event stream, where a Remove of a folder
// also removes everything below it, and a Create of one makes what is below it unknown again
// (a new folder may hold entries the scan never saw). Gives the first event that contradicts
// what came before it (a Create of what already exists, a Remove of what is already gone),
// and what is left existing at the end.
struct Alternation {
    std::string first_fault;
    std::vector<std::string> left_existing;
};

Alternation check_alternation(const std::vector<std::string>& lines) {
    const std::string create = line(K::Create, "");
    const std::string remove = line(K::Remove, "");
    std::map<std::string, bool> exists;  // absent: not known either way
    Alternation result;
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string& text = lines[index];
        const bool created = text.starts_with(create);
        if (!created && !text.starts_with(remove)) continue;
        const std::string path = text.substr(created ? create.size() : remove.size());
        const auto known = exists.find(path);
        if (result.first_fault.empty() && known != exists.end() && known->second == created) {
            result.first_fault = "event " + std::to_string(index) + ": " + text;
        }
        const std::string below = path + "/";
        for (auto it = exists.lower_bound(below);
             it != exists.end() && it->first.starts_with(below);) {
            if (created) {
                it = exists.erase(it);
            } else {
                (it++)->second = false;
            }
        }
        exists[path] = created;
    }
    for (const auto& [path, alive] : exists) {
        if (alive) result.left_existing.push_back(path);
    }
    return result;
}

// A folder tree made and removed again and again at one path: the kernel's records for one
// round are often read while the next round's tree stands at the same path, so the watch added
// and the scan made for a new folder may meet another folder than the one the record was about.
// Every Create must still be followed by its Remove or one of a folder above it.
TEST(FsWatcher, TreeMadeAndRemovedRepeatedlyStaysPaired) {
    constexpr int kRounds = 300;
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    for (int round = 0; round < kRounds; ++round) {
        make_dir(root / "a");
        make_dir(root / "a/b");
        make_dir(root / "a/b/c");
        make_file(root / "a/b/c/f");
        std::filesystem::remove_all(root / "a");
    }
    make_file(root / "zz-marker");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker"), 30s));

    const std::vector<std::string> lines = recorder.lines();
    const Alternation result = check_alternation(lines);
    EXPECT_EQ(result.first_fault, "") << "of " << lines.size() << " events";
    EXPECT_EQ(result.left_existing, std::vector<std::string>{root / "zz-marker"});
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line(K::Create, root / "a")), kRounds);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line(K::Remove, root / "a")), kRounds);
    EXPECT_TRUE(recorder.errors().empty());
}

// The two halves of a rename reach the reader as separate records, sometimes in separate reads;
// every rename must still come out as a From/To pair, never as Remove plus Create.
TEST(FsWatcher, ManyRenamesStayPaired) {
    constexpr int kRenames = 3000;
    TempDir root;
    make_dir(root / "a");
    make_dir(root / "b");
    make_file(root / "a/f0");
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    std::vector<std::string> expected;
    std::string here = root / "a/f0";
    for (int i = 1; i <= kRenames; ++i) {
        std::string next = root / ((i % 2 ? "b/f" : "a/f") + std::to_string(i));
        move(here, next);
        expected.push_back(line(K::RenameFrom, here));
        expected.push_back(line(K::RenameTo, next));
        here = std::move(next);
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // let the reader catch up and idle
    }
    ASSERT_TRUE(recorder.wait_for(expected.back()));
    const std::vector<std::string> lines = recorder.lines();
    const auto [got, want] =
        std::mismatch(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_TRUE(got == lines.end() && want == expected.end())
        << "first difference at event " << (got - lines.begin()) << ": got \""
        << (got == lines.end() ? "(end)" : *got) << "\", expected \""
        << (want == expected.end() ? "(end)" : *want) << "\"";
}

TEST(FsWatcher, FolderMovedInIsFollowed) {
    TempDir root;
    TempDir out;
    make_dir(out / "in");
    make_dir(out / "in/sub");
    make_file(out / "in/sub/y");
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    move(out / "in", root / "in");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "in/sub/y")));
    append_once(root / "in/sub/y", "x");
    ASSERT_TRUE(recorder.wait_for(line(K::Modify, root / "in/sub/y")));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{
                  line(K::Create, root / "in"), line(K::Create, root / "in/sub"),
                  line(K::Create, root / "in/sub/y"), line(K::Modify, root / "in/sub/y")}));
}

// The kernel's own count of the watches this process holds, over all its inotify instances.
int kernel_watch_count() {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string text; std::getline(info, text);) count += text.starts_with("inotify wd:");
    }
    return count;
}

// The watched folder itself goes: its path names nothing (or something else) from then on, so
// the page hears of it once and nothing more under that path. A second watched folder's marker
// shows that everything the kernel reported before it has been handled.
TEST(FsWatcher, WatchedFolderThatGoesEndsItsWatch) {
    struct Going {
        const char* name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> act;
        std::vector<std::string> reported;  // relative to the watched folder; "" is the folder
    };
    const std::vector<Going> cases = {
        {"deleted, then made again",
         [](const std::string& folder, const std::string&) {
             std::filesystem::remove_all(folder);
             make_dir(folder);
             make_file(folder + "/g");
         },
         {"/sub/f", "/sub", ""}},
        {"renamed, then changed inside",
         [](const std::string& folder, const std::string& elsewhere) {
             move(folder, elsewhere);
             make_file(elsewhere + "/g");
             append_once(elsewhere + "/sub/f", "x");
             make_dir(elsewhere + "/sub/new");
         },
         {""}},
        {"moved away, another made in its place",
         [](const std::string& folder, const std::string& elsewhere) {
             move(folder, elsewhere);
             make_dir(folder);
             make_file(folder + "/g");
         },
         {""}},
    };
    for (const Going& going : cases) {
        SCOPED_TRACE(going.name);
        TempDir parent;
        TempDir other;
        const std::string folder = parent / "site";
        make_dir(folder);
        make_dir(folder + "/sub");
        make_file(folder + "/sub/f");
        Recorder recorder;
        auto watcher = start_watcher(recorder);
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(watcher->watch(folder).ok());
        ASSERT_TRUE(watcher->watch(other.path()).ok());
        ASSERT_EQ(kernel_watch_count(), 3);

        going.act(folder, parent / "elsewhere");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        make_file(other / "zz-marker");
        ASSERT_TRUE(recorder.wait_for(line(K::Create, other / "zz-marker")));

        std::vector<std::string> expected;
        for (const std::string& rel : going.reported)
            expected.push_back(line(K::Remove, folder + rel));
        expected.push_back(line(K::Create, other / "zz-marker"));
        EXPECT_EQ(recorder.lines(), expected);
        EXPECT_EQ(kernel_watch_count(), 1);  // the other folder's
        EXPECT_TRUE(recorder.errors().empty());
    }
}

TEST(FsWatcher, WatchRejectsWhatCannotBeWatched) {
    TempDir root;
    make_dir(root / "gone");
    ASSERT_EQ(::rmdir((root / "gone").c_str()), 0);
    const std::vector<std::string> bad = {root / "gone", root / "never/existed", "/dev/null"};

    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    for (const std::string& path : bad) {
        const Result<> result = watcher->watch(path);
        EXPECT_FALSE(result.ok()) << path;
        if (!result.ok()) {
            EXPECT_NE(result.error().message.find(path), std::string::npos);
        }
    }
}

TEST(FsWatcher, TwoWatchersOnOneFolderEachReport) {
    TempDir root;
    Recorder first_events;
    Recorder second_events;
    auto first = start_watcher(first_events);
    auto second = start_watcher(second_events);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->watch(root.path()).ok());
    ASSERT_TRUE(second->watch(root.path()).ok());

    make_file(root / "f");
    const std::string expected = line(K::Create, root / "f");
    ASSERT_TRUE(first_events.wait_for(expected));
    ASSERT_TRUE(second_events.wait_for(expected));
    EXPECT_EQ(first_events.lines(), std::vector<std::string>{expected});
    EXPECT_EQ(second_events.lines(), std::vector<std::string>{expected});
}

TEST(FsWatcher, SameFolderTwiceInOneWatcherReportsOnce) {
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    make_file(root / "f");
    make_file(root / "zz-marker");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{line(K::Create, root / "f"),
                                                          line(K::Create, root / "zz-marker")}));
}

// Paths start with the folder exactly as given; a trailing '/' must not become "//".
TEST(FsWatcher, PathsKeepTheWatchedFolderText) {
    TempDir root;
    make_dir(root / "sub");
    struct Spelling {
        std::string watched;
        std::string created;  // relative to the temporary folder
        std::string reported;
    };
    const std::vector<Spelling> spellings = {
        {root.path() + "/", "f1", root.path() + "/f1"},
        {root.path() + "/", "sub/f2", root.path() + "/sub/f2"},
        {root.path() + "/sub/../sub", "sub/f3", root.path() + "/sub/../sub/f3"},
        {root.path() + "//sub/", "sub/f4", root.path() + "//sub/f4"},
    };
    for (const Spelling& spelling : spellings) {
        Recorder recorder;
        auto watcher = start_watcher(recorder);
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(watcher->watch(spelling.watched).ok());
        make_file(root / spelling.created);
        ASSERT_TRUE(recorder.wait_for(line(K::Create, spelling.reported))) << spelling.watched;
        EXPECT_EQ(recorder.lines(), std::vector<std::string>{line(K::Create, spelling.reported)});
    }
}

TEST(FsWatcher, PlainFileCanBeWatched) {
    TempDir root;
    make_file(root / "f.txt");
    make_file(root / "other.txt");
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root / "f.txt").ok());

    append_once(root / "other.txt", "ignored");
    append_once(root / "f.txt", "x");
    ASSERT_EQ(::unlink((root / "f.txt").c_str()), 0);
    ASSERT_TRUE(recorder.wait_for(line(K::Remove, root / "f.txt")));
    // Unlinking changes the link count first, which the kernel reports as an attribute change.
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{line(K::Modify, root / "f.txt"),
                                                          line(K::Modify, root / "f.txt"),
                                                          line(K::Remove, root / "f.txt")}));
}

// Destruction must stop the reader even while changes keep coming, and the callback must not
// run afterwards (its owner may be gone).
TEST(FsWatcher, NoCallbackAfterDestructionUnderLoad) {
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) make_file(root / ("f" + std::to_string(i % 500)));
    });
    ASSERT_TRUE(recorder.wait_until([](const auto& lines) { return !lines.empty(); }));
    watcher.reset();
    const size_t after_stop = recorder.lines().size();
    std::this_thread::sleep_for(100ms);
    stop = true;
    writer.join();
    EXPECT_EQ(recorder.lines().size(), after_stop);
}

// ---- Recovery and blind spots ------------------------------------------------------------------

long inotify_setting(const char* name) {
    std::ifstream file(std::string("/proc/sys/fs/inotify/") + name);
    long value = -1;
    file >> value;
    return value;
}

// Holds the reader up (blocked in the callback, as if starved of CPU) until the kernel queue has
// overflowed, renames and creates folders meanwhile, and checks that the watch afterwards is
// whole: the folder created during the overflow is watched, the renamed one reports under its
// new name, and a second watched folder that was moved away meanwhile is reported gone and no
// longer followed. The lost changes themselves are not reported.
TEST(FsWatcher, OverflowLeavesTheWatchWhole) {
    const long queue_limit = inotify_setting("max_queued_events");
    if (queue_limit <= 0 || queue_limit > 200'000) {
        GTEST_SKIP() << "max_queued_events is " << queue_limit << ": too many files to overflow";
    }
    TempDir root;
    make_dir(root / "old");
    make_dir(root / "old/inner");
    make_dir(root / "flood");
    TempDir other;
    make_dir(other / "watched");
    Recorder recorder;
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    recorder.after_batch = [&] {
        if (!hold.load()) return;
        holding = true;
        released.wait();
    };
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    ASSERT_TRUE(watcher->watch(other / "watched").ok());

    hold = true;
    make_file(root / "hold");
    ASSERT_TRUE(recorder.wait_until([&](const auto&) { return holding.load(); }));
    for (long i = 0; i < queue_limit + 100; ++i) make_file(root / ("flood/f" + std::to_string(i)));
    make_dir(root / "created");
    move(root / "old", root / "renamed");
    move(other / "watched", other / "moved");
    hold = false;
    release.set_value();

    const auto overflowed = [&] {
        for (const std::string& error : recorder.errors()) {
            if (error.find("overflow") != std::string::npos) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!overflowed() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(overflowed());
    make_file(root / "created/x");
    make_file(root / "renamed/c");
    make_file(root / "renamed/inner/d");
    make_dir(root / "renamed/inner/new");
    make_file(root / "renamed/inner/new/e");
    make_file(other / "moved/f");
    make_file(root / "zz-marker");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker"), 30s));

    std::vector<std::string> after;
    for (const std::string& text : recorder.lines()) {
        if (text.find("/flood/") == std::string::npos) after.push_back(text);
    }
    EXPECT_EQ(after, (std::vector<std::string>{
                         line(K::Create, root / "hold"),
                         line(K::Remove, other / "watched"),
                         line(K::Create, root / "created/x"),
                         line(K::Create, root / "renamed/c"),
                         line(K::Create, root / "renamed/inner/d"),
                         line(K::Create, root / "renamed/inner/new"),
                         line(K::Create, root / "renamed/inner/new/e"),
                         line(K::Create, root / "zz-marker"),
                     }));
}

// A folder emptied into the trash file by file: every move out waits for a second half that
// never comes, and none of that may pile up in front of the next change.
TEST(FsWatcher, MovesOutDoNotHoldUpWhatFollows) {
    constexpr int kMoves = 2000;
    TempDir root;
    TempDir out;
    for (int i = 0; i < kMoves; ++i) make_file(root / ("f" + std::to_string(i)));
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    std::vector<std::string> expected;
    for (int i = 0; i < kMoves; ++i) {
        const std::string name = "f" + std::to_string(i);
        move(root / name, out / name);
        expected.push_back(line(K::Remove, root / name));
    }
    const auto created = std::chrono::steady_clock::now();
    make_file(root / "after");
    expected.push_back(line(K::Create, root / "after"));
    ASSERT_TRUE(recorder.wait_for(expected.back(), 60s));
    const auto delay = std::chrono::steady_clock::now() - created;
    // Far above the one short wait this costs, far below a wait per move.
    EXPECT_LT(delay, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
                         << " ms";
    EXPECT_EQ(recorder.lines(), expected);
}

// Renames from several threads at once, mixed with moves out of the tree and other changes,
// on a machine kept busy: every rename comes out as a From/To pair, every move out as a Remove.
TEST(FsWatcher, RenamesUnderConcurrentLoadStayPaired) {
    constexpr int kThreads = 3;
    constexpr int kRenames = 400;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        TempDir root;
        TempDir out;
        make_dir(root / "a");
        make_dir(root / "b");
        make_dir(root / "noise");
        for (int t = 0; t < kThreads; ++t) make_file(root / ("a/t" + std::to_string(t) + "-0"));
        for (int i = 0; i < kRenames; ++i) make_file(root / ("noise/m" + std::to_string(i)));
        Recorder recorder;
        auto watcher = start_watcher(recorder);
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(watcher->watch(root.path()).ok());

        std::atomic<bool> busy{true};
        std::vector<std::thread> burners;
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            burners.emplace_back([&] {
                while (busy) {
                }
            });
        }
        std::vector<std::vector<std::string>> expected(kThreads + 1);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                const std::string tag = "t" + std::to_string(t) + "-";
                std::string here = root / ("a/" + tag + "0");
                for (int i = 1; i <= kRenames; ++i) {
                    std::string next = root / ((i % 2 ? "b/" : "a/") + tag + std::to_string(i));
                    if (::rename(here.c_str(), next.c_str()) != 0) return;
                    expected[t].push_back(line(K::RenameFrom, here));
                    expected[t].push_back(line(K::RenameTo, next));
                    here = std::move(next);
                }
            });
        }
        workers.emplace_back([&] {  // moves out, interleaved with the renames
            for (int i = 0; i < kRenames; ++i) {
                const std::string name = "m" + std::to_string(i);
                if (::rename((root / ("noise/" + name)).c_str(), (out / name).c_str()) != 0) return;
                expected[kThreads].push_back(line(K::Remove, root / ("noise/" + name)));
            }
        });
        for (std::thread& worker : workers) worker.join();
        busy = false;
        for (std::thread& burner : burners) burner.join();
        make_file(root / "zz-marker");
        ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker"), 30s));

        const std::vector<std::string> lines = recorder.lines();
        for (int t = 0; t <= kThreads; ++t) {
            const std::string tag = t < kThreads ? "/t" + std::to_string(t) + "-" : "/noise/";
            std::vector<std::string> got;
            for (const std::string& text : lines) {
                if (text.find(tag) != std::string::npos) got.push_back(text);
            }
            ASSERT_EQ(got.size(), expected[t].size()) << "round " << round << ", " << tag;
            const auto [g, w] = std::mismatch(got.begin(), got.end(), expected[t].begin());
            ASSERT_TRUE(g == got.end())
                << "round " << round << ": got \"" << *g << "\", expected \"" << *w << "\"";
        }
    }
}

// Runs `body` in a child process without root's right to read anything, so that permissions
// apply. Gives the body's complaint ("" when content), or "skip: ..." when privileges cannot be
// dropped.
std::string as_unprivileged(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            report = "skip: cannot drop root privileges";
        } else {
            report = body();
        }
        [[maybe_unused]] ssize_t written = ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the unprivileged child crashed";
    return report;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& one : lines) text << "\n  " << one;
    return text.str();
}

// A subfolder that could not be read when the watch was set up is watched, and what it holds
// reported, as soon as it becomes readable. Root reads every folder whatever its mode, so when
// run as root this happens in a child that has given up root's rights.
TEST(FsWatcher, FolderMadeReadableLaterIsWatched) {
    const std::string report = as_unprivileged([] {
        struct Lock {
            mode_t mode;
            std::vector<std::string> reported;  // after the mode is set back to 0755
        };
        const std::vector<Lock> locks = {
            // Neither listable nor watchable.
            {0, {"Modify(Any) locked", "Create(Any) locked/sub", "Create(Any) locked/sub/f"}},
            // Listable and watchable, but nothing inside can be reached.
            {0644, {"Modify(Any) locked", "Create(Any) locked/sub/f"}},
        };
        for (const Lock& lock : locks) {
            TempDir root;
            if (root.path().empty()) return std::string("no temporary folder");
            if (::mkdir((root / "locked").c_str(), 0755) != 0 ||
                ::mkdir((root / "locked/sub").c_str(), 0755) != 0 ||
                ::close(::open((root / "locked/sub/f").c_str(), O_CREAT | O_WRONLY, 0644)) != 0 ||
                ::chmod((root / "locked").c_str(), lock.mode) != 0) {
                return std::string("cannot prepare the tree");
            }
            Recorder recorder;
            auto created = FsWatcher::create(recorder.callback());
            if (!created.ok()) return created.error().message;
            auto watcher = std::move(created).value();
            if (!watcher->watch(root.path()).ok()) return std::string("watch failed");
            ::chmod((root / "locked").c_str(), 0755);
            ::close(::open((root / "locked/sub/g").c_str(), O_CREAT | O_WRONLY, 0644));
            ::close(::open((root / "zz-marker").c_str(), O_CREAT | O_WRONLY, 0644));
            if (!recorder.wait_for(line(K::Create, root / "zz-marker"))) {
                return "mode " + std::to_string(lock.mode) + ": no marker; got" +
                       joined_lines(recorder.lines());
            }
            std::vector<std::string> expected;
            for (const std::string& text : lock.reported) {
                const size_t space = text.find(' ');
                expected.push_back(text.substr(0, space + 1) + root / text.substr(space + 1));
            }
            expected.push_back(line(K::Create, root / "locked/sub/g"));
            expected.push_back(line(K::Create, root / "zz-marker"));
            if (recorder.lines() != expected) {
                return "mode " + std::to_string(lock.mode) + ": got" +
                       joined_lines(recorder.lines()) + "\nexpected" + joined_lines(expected);
            }
        }
        return std::string();
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "");
}

// Runs `body` in a copy of this test inside a user namespace of its own whose inotify watch
// limit is `limit`. Gives the body's complaint ("" when content), or "skip: ..." when the system
// allows no such namespace. The copy is a new process started by unshare(1): a process can only
// enter a user namespace while it has a single thread, and a forked child of a sanitized test
// is not sure to have one.
std::string with_watch_limit(long limit, const std::function<std::string()>& body) {
    static constexpr const char* kReportFd = "FSW_TEST_REPORT_FD";
    if (const char* fd_text = std::getenv(kReportFd)) {  // the copy, in the namespace
        const std::string report = body();
        [[maybe_unused]] ssize_t written =
            ::write(std::atoi(fd_text), report.data(), report.size());
        std::fflush(nullptr);
        ::_exit(0);
    }
    char exe[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return "no path to this test";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string limit_text = std::to_string(limit);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const std::string fd_text = std::to_string(pipe_fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::setenv(kReportFd, fd_text.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 1);
        const char* argv[] = {"unshare",
                              "--user",
                              "--map-root-user",
                              "--",
                              "sh",
                              "-c",
                              "echo \"$0\" > /proc/sys/user/max_inotify_watches && exec \"$@\"",
                              limit_text.c_str(),
                              exe,
                              filter.c_str(),
                              nullptr};
        ::execvp("unshare", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "the copy in its own user namespace crashed";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && report.empty()) {
        return "skip: no user namespace with a watch limit of its own here (status " +
               std::to_string(WEXITSTATUS(status)) + ")";
    }
    return report;
}

// A limit of 1,000 watches on a tree of 5,000 folders (10, 100, 1,000 and 3,889 on its four
// levels): the watch starts, watches the folder, its first two levels and 889 of the third,
// none of the fourth, says once how many it left out and under which limit, and reports every
// change in what it watches. A folder made later beyond the limit is counted too.
TEST(FsWatcher, WatchLimitKeepsTheNearestFoldersAndSaysSo) {
    const std::string report = with_watch_limit(1000, [] {
        TempDir root;
        if (root.path().empty()) return std::string("no temporary folder");
        std::vector<std::vector<std::string>> levels{{root.path()}};
        size_t folders = 1;
        while (folders < 5000) {
            std::vector<std::string> next;
            for (const std::string& parent : levels.back()) {
                for (int i = 0; i < 10 && folders < 5000; ++i, ++folders) {
                    next.push_back(parent + "/f" + std::to_string(i));
                    if (::mkdir(next.back().c_str(), 0755) != 0) return "mkdir " + next.back();
                }
            }
            levels.push_back(std::move(next));
        }
        Recorder recorder;
        auto created = FsWatcher::create(recorder.callback());
        if (!created.ok()) return created.error().message;
        auto watcher = std::move(created).value();
        if (auto watched = watcher->watch(root.path()); !watched.ok()) {
            return "watch failed: " + watched.error().message;
        }
        for (const auto& level : levels) {
            for (const std::string& folder : level) {
                ::close(::open((folder + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            }
        }
        ::mkdir((root / "later").c_str(), 0755);
        ::close(::open((root / "zz-marker").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        if (!recorder.wait_for(line(K::Create, root / "zz-marker"), 30s)) {
            return "no marker; got " + std::to_string(recorder.lines().size()) + " lines";
        }
        std::set<std::string> reported;
        for (const std::string& text : recorder.lines()) reported.insert(text);
        std::ostringstream problems;
        const size_t expected_per_level[] = {1, 10, 100, 889, 0};
        for (size_t depth = 0; depth < levels.size(); ++depth) {
            size_t seen = 0;
            for (const std::string& folder : levels[depth]) {
                seen += reported.count(line(K::Create, folder + "/new"));
            }
            if (seen != expected_per_level[depth]) {
                problems << "\nlevel " << depth << ": changes reported in " << seen
                         << " folders, expected " << expected_per_level[depth];
            }
        }
        if (!reported.contains(line(K::Create, root / "later"))) {
            problems << "\nthe folder made later was not reported";
        }
        const std::vector<WatchLimitReached> limits = recorder.limits();
        const auto text = [](const WatchLimitReached& limit) {
            return limit.folder + " " + std::to_string(limit.unwatched) + " " +
                   std::to_string(limit.limit) + " " + limit.setting;
        };
        const std::vector<std::string> expected_limits = {
            root.path() + " 4000 1000 user.max_inotify_watches",
            root.path() + " 4001 1000 user.max_inotify_watches",
        };
        std::vector<std::string> got_limits;
        for (const WatchLimitReached& limit : limits) got_limits.push_back(text(limit));
        if (got_limits != expected_limits) {
            problems << "\nlimit reports:" << joined_lines(got_limits);
        }
        if (!recorder.errors().empty()) {
            problems << "\nerrors:" << joined_lines(recorder.errors());
        }
        return problems.str();
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "");
}

// Where the limit leaves no room for the folder itself, the watch fails, naming the limit in
// force, and the tree is reported as left out before watch() returns.
TEST(FsWatcher, WatchLimitWithoutRoomForTheFolderItself) {
    const std::string report = with_watch_limit(1, [] {
        TempDir first;
        TempDir second;
        if (first.path().empty() || second.path().empty()) return std::string("no folders");
        ::mkdir((second / "a").c_str(), 0755);
        ::mkdir((second / "a/b").c_str(), 0755);
        Recorder recorder;
        auto one = FsWatcher::create(recorder.callback());
        auto two = FsWatcher::create(recorder.callback());
        if (!one.ok() || !two.ok()) return std::string("no watchers");
        if (!(*one)->watch(first.path()).ok()) return std::string("the first watch failed");
        const Result<> failed = (*two)->watch(second.path());
        std::ostringstream problems;
        if (failed.ok()) {
            problems << "the second watch did not fail";
        } else if (failed.error().message !=
                   "cannot watch '" + second.path() +
                       "': the inotify watch limit was reached (user.max_inotify_watches = 1)") {
            problems << "error: " << failed.error().message;
        }
        const std::vector<WatchLimitReached> limits = recorder.limits();
        if (limits.size() != 1 || limits[0].folder != second.path() || limits[0].unwatched != 3 ||
            limits[0].limit != 1 || limits[0].setting != "user.max_inotify_watches") {
            problems << "\n" << limits.size() << " limit reports";
            for (const auto& limit : limits)
                problems << "\n  " << limit.folder << " " << limit.unwatched;
        }
        return problems.str();
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "");
}

// Removes `name` in `dir` and everything below it, with descriptor-relative calls only.
void remove_tree_at(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dir, name.c_str(), 0);
        return;
    }
    DIR* listing = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    for (const std::string& entry_name : names) remove_tree_at(::dirfd(listing), entry_name);
    ::closedir(listing);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Depth must not matter: below PATH_MAX the kernel takes no path, and the watcher must reach
// those folders all the same.
TEST(FsWatcher, FoldersDeeperThanPathMaxAreWatched) {
    TempDir root;
    const std::string component(200, 'd');
    const int levels = PATH_MAX / 201 + 3;
    std::string deep = root.path();
    int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < levels; ++level) {
        const std::string name = component + std::to_string(level);
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(fd = next, 0);
        deep += "/" + name;
    }
    ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
    ::close(::openat(fd, "old.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));

    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    ::close(::openat(fd, "new.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::renameat(fd, "old.txt", fd, "renamed.txt"), 0);
    ASSERT_EQ(::mkdirat(fd, "late", 0755), 0);
    const int late = ::openat(fd, "late", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(late, 0);
    ::close(::openat(late, "inside", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(late);
    ::close(fd);
    make_file(root / "zz-marker");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")));
    const std::vector<std::string> expected = {
        line(K::Create, deep + "/new.txt"),       line(K::RenameFrom, deep + "/old.txt"),
        line(K::RenameTo, deep + "/renamed.txt"), line(K::Create, deep + "/late"),
        line(K::Create, deep + "/late/inside"),   line(K::Create, root / "zz-marker"),
    };
    EXPECT_EQ(recorder.lines(), expected);
    watcher.reset();
    remove_tree_at(AT_FDCWD, root / (component + "0"));
}

}  // namespace
}  // namespace platform
