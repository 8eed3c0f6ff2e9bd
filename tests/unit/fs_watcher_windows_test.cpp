// The folder watcher on ReadDirectoryChangesW, on real folders. Every change is made twice: once
// through the wide Win32 file APIs from this process, and once by a Linux process (Python's os
// calls) when the tests run under Wine, whose drive Z: is the Linux root: the system's watch must
// see changes made outside any Windows program as well.

// clang-format off
#include <windows.h>
#include <tlhelp32.h>  // needs windows.h first
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_watcher.h"
#include "windows/directory_watcher_testing.h"
#include "windows/win_text.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using windows_backend::narrow;
using windows_backend::widen_exact;
using K = ChangeKind;

// ---- Paths -----------------------------------------------------------------------------------

std::wstring to_wide(const std::string& text) {
    std::optional<std::wstring> wide = widen_exact(text);
    EXPECT_TRUE(wide.has_value()) << text;
    return wide.value_or(std::wstring());
}

// "a/b" (how the tables write relative paths) as Windows writes it.
std::string backslashed(std::string rel) {
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return rel;
}

// The long form of an absolute path, for the test's own file calls: no length limit, and
// nothing in it is parsed.
std::wstring long_form(const std::string& path) { return L"\\\\?\\" + to_wide(path); }

// The Linux path of a Windows path, when running under Wine.
std::optional<std::string> linux_path(const std::string& windows_path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return std::nullopt;
    char* text = convert(to_wide(windows_path).c_str());
    if (text == nullptr) return std::nullopt;
    std::string out = text;
    ::HeapFree(::GetProcessHeap(), 0, text);
    return out;
}

void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                remove_tree(child);
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(path.c_str());
}

// A fresh folder in the temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        wchar_t base[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::string candidate = narrow(std::wstring_view(base, length)) + "wfsw-" +
                                    std::to_string(random() % 1'000'000'000);
            if (::CreateDirectoryW(long_form(candidate).c_str(), nullptr)) path_ = candidate;
        }
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(long_form(path_));
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "\\" + backslashed(rel); }

private:
    std::string path_;
};

// ---- Changes, made from Win32 or from Linux ---------------------------------------------------

enum class Source { Win32, Linux };

std::string source_name(Source source) { return source == Source::Win32 ? "Win32" : "Linux"; }
void PrintTo(Source source, std::ostream* out) { *out << source_name(source); }

// One change to make. Paths are relative to the watched folder, '/' separated; "@out/..." names
// the unwatched sibling folder.
struct Op {
    enum Kind { File, Write, Folder, Move, Delete, DeleteFolder } kind;
    std::string path;
    std::string to;  // Move only
};

Op file(std::string path) { return {Op::File, std::move(path), {}}; }
Op write(std::string path) { return {Op::Write, std::move(path), {}}; }
Op folder(std::string path) { return {Op::Folder, std::move(path), {}}; }
Op move(std::string from, std::string to) { return {Op::Move, std::move(from), std::move(to)}; }
Op del(std::string path) { return {Op::Delete, std::move(path), {}}; }
Op del_folder(std::string path) { return {Op::DeleteFolder, std::move(path), {}}; }

// Does each change with one system call of the wide API (one write for Write), as a Windows
// program would.
std::string run_win32(const std::vector<Op>& ops, const TempDir& root, const TempDir& out) {
    const auto at = [&](const std::string& rel) {
        return long_form(rel.starts_with("@out/") ? out / rel.substr(5) : root / rel);
    };
    for (const Op& op : ops) {
        BOOL ok = TRUE;
        switch (op.kind) {
            case Op::File:
            case Op::Write: {
                const HANDLE file = ::CreateFileW(
                    at(op.path).c_str(), op.kind == Op::File ? GENERIC_WRITE : FILE_APPEND_DATA, 0,
                    nullptr, op.kind == Op::File ? CREATE_NEW : OPEN_EXISTING, 0, nullptr);
                ok = file != INVALID_HANDLE_VALUE;
                if (ok && op.kind == Op::Write) {
                    DWORD written = 0;
                    ok = ::WriteFile(file, "hello", 5, &written, nullptr) && written == 5;
                }
                if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
                break;
            }
            case Op::Folder: ok = ::CreateDirectoryW(at(op.path).c_str(), nullptr); break;
            case Op::Move: ok = ::MoveFileExW(at(op.path).c_str(), at(op.to).c_str(), 0); break;
            case Op::Delete: ok = ::DeleteFileW(at(op.path).c_str()); break;
            case Op::DeleteFolder: ok = ::RemoveDirectoryW(at(op.path).c_str()); break;
        }
        if (!ok)
            return "Win32 change failed on " + op.path + ": error " +
                   std::to_string(::GetLastError());
    }
    return {};
}

// Makes the changes with os calls in a Linux process, in order, then writes "ok" (or what went
// wrong) to a file outside both folders; the test waits for that file.
constexpr char kLinuxScript[] = R"(import os, sys
root, out, ops_path, done_path = sys.argv[1:5]
def at(rel):
    return os.path.join(out, rel[5:]) if rel.startswith('@out/') else os.path.join(root, rel)
status = 'ok'
try:
    with open(ops_path, encoding='utf-8') as ops:
        for line in ops.read().split('\n'):
            if not line:
                continue
            kind, path, to = line.split('\t')
            if kind == 'File':
                os.close(os.open(at(path), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
            elif kind == 'Write':
                fd = os.open(at(path), os.O_WRONLY | os.O_APPEND)
                os.write(fd, b'hello')
                os.close(fd)
            elif kind == 'Folder':
                os.mkdir(at(path))
            elif kind == 'Move':
                os.rename(at(path), at(to))
            elif kind == 'Delete':
                os.unlink(at(path))
            elif kind == 'DeleteFolder':
                os.rmdir(at(path))
except Exception as error:
    status = 'Linux change failed: %r' % (error,)
with open(done_path + '.part', 'w') as done:
    done.write(status)
os.rename(done_path + '.part', done_path)
)";

void write_file(const std::string& path, const std::string& text) {
    const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    ASSERT_EQ(written, text.size());
}

std::optional<std::string> read_file(const std::string& path) {
    const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text(4096, '\0');
    DWORD got = 0;
    ::ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
    ::CloseHandle(file);
    text.resize(got);
    return text;
}

// The Linux process runs outside Wine, so it has no process handle to wait on: it says it is
// done through a file in a folder of its own.
std::string run_linux(const std::vector<Op>& ops, const TempDir& root, const TempDir& out) {
    static std::atomic<int> runs{0};
    TempDir control;
    const std::string script = control / "ops.py";
    const std::string list = control / "ops.txt";
    const std::string done = control / ("done-" + std::to_string(++runs));
    std::string text;
    for (const Op& op : ops) {
        static const char* const kNames[] = {"File", "Write",  "Folder",
                                             "Move", "Delete", "DeleteFolder"};
        text += std::string(kNames[op.kind]) + "\t" + op.path + "\t" + op.to + "\n";
    }
    write_file(script, kLinuxScript);
    write_file(list, text);
    const auto unix_root = linux_path(root.path());
    const auto unix_out = linux_path(out.path());
    const auto unix_script = linux_path(script);
    const auto unix_list = linux_path(list);
    const auto unix_done = linux_path(done);
    if (!unix_root || !unix_out || !unix_script || !unix_list || !unix_done) {
        return "no Linux paths for the folders";
    }
    wchar_t python[512];
    DWORD length = ::GetEnvironmentVariableW(L"KESTROVA_LINUX_PYTHON", python, 512);
    const std::wstring program = length > 0 && length < 512 ? std::wstring(python, length)
                                                            : std::wstring(L"/usr/bin/python3");
    const auto quoted = [](const std::string& arg) { return L"\"" + to_wide(arg) + L"\""; };
    // A Unix program path is started by Wine as it is; Windows would refuse it.
    std::wstring command = L"\"Z:" + program + L"\" " + quoted(*unix_script) + L" " +
                           quoted(*unix_root) + L" " + quoted(*unix_out) + L" " +
                           quoted(*unix_list) + L" " + quoted(*unix_done);
    std::replace(command.begin(), command.begin() + 3 + static_cast<ptrdiff_t>(program.size()),
                 L'/', L'\\');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return "cannot start the Linux process: error " + std::to_string(::GetLastError());
    }
    if (process.hProcess) ::CloseHandle(process.hProcess);
    if (process.hThread) ::CloseHandle(process.hThread);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (auto status = read_file(done)) return *status == "ok" ? std::string() : *status;
        std::this_thread::sleep_for(5ms);
    }
    return "the Linux process did not finish";
}

bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string run(Source source, const std::vector<Op>& ops, const TempDir& root,
                const TempDir& out) {
    return source == Source::Win32 ? run_win32(ops, root, out) : run_linux(ops, root, out);
}

// ---- Recording what the watcher reports
// ----------------------------------------------------------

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
                    } else {
                        errors_.push_back(std::get<Error>(item).message);
                    }
                }
            }
            if (after_batch) after_batch();
        };
    }

    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 15s) {
        return wait_until(
            [&](const std::vector<std::string>& lines) {
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            limit);
    }

    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = 15s) {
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

    // Runs on the watcher's reader thread after each batch was recorded; a test that blocks
    // in it holds the reader up as a starved process would.
    std::function<void()> after_batch;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> errors_;
};

std::unique_ptr<FsWatcher> start_watcher(Recorder& recorder) {
    auto created = FsWatcher::create(recorder.callback());
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    return created.ok() ? std::move(created).value() : nullptr;
}

std::string line(ChangeKind kind, const std::string& path) {
    return std::string(kind_text(kind)) + " " + path;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& one : lines) text << "\n  " << one;
    return text.str();
}

// Threads of this process, as the system counts them.
DWORD thread_count() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    DWORD count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

// ---- The table ---------------------------------------------------------------------------------

// Folder names that take a path past MAX_PATH (260) in a few steps.
const std::string kLong1 = "long folder " + std::string(90, 'a');
const std::string kLong2 = "long folder " + std::string(90, 'b');
const std::string kLong3 = "long folder " + std::string(90, 'c');
const std::string kDeep = kLong1 + "/" + kLong2 + "/" + kLong3;

using Expected = std::vector<std::pair<ChangeKind, std::string>>;

// Each case prepares a tree (from Win32), starts watching it, makes its changes from the source
// under test, and expects exactly the listed events (paths relative to the watched folder); then,
// once those are in, makes the changes of `then` and expects `then_expected`. A new folder gets
// its changes in two steps: whether what was made in it at once is reported by the system or by
// the watcher's look into the folder depends on timing, and something made and moved away again
// before either looked is seen by neither.
// What Wine reports is the truth kept here: a move between two folders of the tree is a rename,
// and a folder that appears reports what it holds right after its own Create, in listing order.
struct Case {
    const char* name;
    std::vector<Op> setup;
    std::vector<Op> act;
    Expected expected;
    std::vector<Op> then = {};
    Expected then_expected = {};
};

std::vector<Case> cases() {
    return {
        {"create", {}, {file("new.txt")}, {{K::Create, "new.txt"}}},
        {"write", {file("f.txt")}, {write("f.txt")}, {{K::Modify, "f.txt"}}},
        {"rename in place",
         {file("a.txt")},
         {move("a.txt", "b.txt")},
         {{K::RenameFrom, "a.txt"}, {K::RenameTo, "b.txt"}}},
        {"move between folders",
         {folder("s1"), folder("s2"), file("s1/a.txt")},
         {move("s1/a.txt", "s2/c.txt")},
         {{K::RenameFrom, "s1/a.txt"}, {K::RenameTo, "s2/c.txt"}}},
        {"delete", {file("f.txt")}, {del("f.txt")}, {{K::Remove, "f.txt"}}},
        {"delete a folder with what it holds",
         {folder("d"), folder("d/sub"), file("d/sub/z"), file("d/x")},
         {del("d/sub/z"), del_folder("d/sub"), del("d/x"), del_folder("d")},
         {{K::Remove, "d/sub/z"}, {K::Remove, "d/sub"}, {K::Remove, "d/x"}, {K::Remove, "d"}}},
        {"move out of the tree",
         {file("f.txt")},
         {move("f.txt", "@out/f.txt")},
         {{K::Remove, "f.txt"}}},
        {"folder with content moved in",
         {folder("@out/in"), folder("@out/in/sub"), file("@out/in/sub/y")},
         {move("@out/in", "in")},
         {{K::Create, "in"}, {K::Create, "in/sub"}, {K::Create, "in/sub/y"}},
         {file("in/sub/later"), write("in/sub/y")},
         {{K::Create, "in/sub/later"}, {K::Modify, "in/sub/y"}}},
        {"change deep in a tree that was there before the watch",
         {folder("a"), folder("a/b"), folder("a/b/c"), file("a/b/c/deep.txt")},
         {write("a/b/c/deep.txt"), file("a/b/c/new.txt")},
         {{K::Modify, "a/b/c/deep.txt"}, {K::Create, "a/b/c/new.txt"}}},
        {"names with spaces and letters beyond ASCII",
         {folder("sub one"), folder("sub one/ñandú")},
         {folder("sub one/ñandú/日本 été"), file("sub one/ñandú/日本 été/fïle ü.txt")},
         {{K::Create, "sub one/ñandú/日本 été"}, {K::Create, "sub one/ñandú/日本 été/fïle ü.txt"}},
         {write("sub one/ñandú/日本 été/fïle ü.txt"),
          move("sub one/ñandú/日本 été/fïle ü.txt", "sub one/Ωmega ß.txt"),
          del("sub one/Ωmega ß.txt")},
         {{K::Modify, "sub one/ñandú/日本 été/fïle ü.txt"},
          {K::RenameFrom, "sub one/ñandú/日本 été/fïle ü.txt"},
          {K::RenameTo, "sub one/Ωmega ß.txt"},
          {K::Remove, "sub one/Ωmega ß.txt"}}},
        {"paths longer than MAX_PATH",
         {folder(kLong1), folder(kLong1 + "/" + kLong2)},
         {folder(kDeep), file(kDeep + "/f.txt")},
         {{K::Create, kDeep}, {K::Create, kDeep + "/f.txt"}},
         {write(kDeep + "/f.txt"), move(kDeep + "/f.txt", kDeep + "/g.txt"), del(kDeep + "/g.txt")},
         {{K::Modify, kDeep + "/f.txt"},
          {K::RenameFrom, kDeep + "/f.txt"},
          {K::RenameTo, kDeep + "/g.txt"},
          {K::Remove, kDeep + "/g.txt"}}},
    };
}

struct Param {
    Case test;
    Source source;
};

void PrintTo(const Param& param, std::ostream* out) {
    *out << param.test.name << " from " << source_name(param.source);
}

std::vector<Param> params() {
    std::vector<Param> out;
    for (Source source : {Source::Win32, Source::Linux}) {
        for (Case& test : cases()) out.push_back({std::move(test), source});
    }
    return out;
}

class WindowsWatcherCase : public ::testing::TestWithParam<Param> {};

TEST_P(WindowsWatcherCase, ReportsExactly) {
    const Case& test = GetParam().test;
    const Source source = GetParam().source;
    if (source == Source::Linux && !under_wine()) GTEST_SKIP() << "needs Wine";
    TempDir root;
    TempDir out;
    ASSERT_FALSE(root.path().empty());
    ASSERT_FALSE(out.path().empty());
    ASSERT_EQ(run_win32(test.setup, root, out), "");

    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    std::vector<std::string> expected;
    const auto step = [&](std::vector<Op> ops, const Expected& events, const std::string& marker) {
        ops.push_back(file(marker));
        ASSERT_EQ(run(source, ops, root, out), "");
        // Records are delivered in order, so once this one is in, everything before it is too.
        ASSERT_TRUE(recorder.wait_for(line(K::Create, root / marker)))
            << joined_lines(recorder.lines());
        for (const auto& [kind, rel] : events) expected.push_back(line(kind, root / rel));
        expected.push_back(line(K::Create, root / marker));
    };
    step(test.act, test.expected, "zz-marker");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (!test.then.empty()) step(test.then, test.then_expected, "zz-marker-2");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(recorder.lines(), expected);
    EXPECT_EQ(recorder.errors(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Changes, WindowsWatcherCase, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             std::string name = source_name(info.param.source) + "_";
                             for (const char* c = info.param.test.name; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// ---- Bursts and overflow
// -------------------------------------------------------------------------

class WindowsWatcherFrom : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        if (GetParam() == Source::Linux && !under_wine()) GTEST_SKIP() << "needs Wine";
        ASSERT_FALSE(root.path().empty());
        ASSERT_FALSE(out.path().empty());
    }

    TempDir root;
    TempDir out;
};

// Files made right after their folder race the system's watch of that folder: under Wine some
// are seen only by the watcher's look into the new folder, some only by the system, some by
// both. Each must be reported exactly once.
TEST_P(WindowsWatcherFrom, FolderMadeDuringABurstReportsEveryFileOnce) {
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());

    std::vector<Op> ops;
    std::map<std::string, int> expected;
    const auto add = [&](Op op) {
        expected[line(K::Create, root / op.path)] = 1;
        ops.push_back(std::move(op));
    };
    for (int i = 0; i < 100; ++i) add(file("before " + std::to_string(i)));
    for (const std::string dir : {"during", "during/deeper", "also during"}) {
        add(folder(dir));
        for (int i = 0; i < 100; ++i) add(file(dir + "/f" + std::to_string(i)));
    }
    for (int i = 0; i < 100; ++i) add(file("after " + std::to_string(i)));
    add(file("zz-marker"));
    ASSERT_EQ(run(GetParam(), ops, root, out), "");
    // The marker alone is no end: under Wine a new folder's own changes may
    // come after later ones of its parent.
    recorder.wait_until([&](const std::vector<std::string>& lines) {
        std::size_t found = 0;
        std::set<std::string> distinct(lines.begin(), lines.end());
        for (const auto& entry : expected) found += distinct.count(entry.first);
        return found == expected.size();
    });

    std::map<std::string, int> seen;
    for (const std::string& text : recorder.lines()) ++seen[text];
    // Named one by one: the whole maps are too long to print.
    std::vector<std::string> wrong;
    for (const auto& [text, count] : expected)
        if (seen.count(text) == 0 || seen.at(text) != count)
            wrong.push_back(text + " seen " + std::to_string(seen.count(text) ? seen.at(text) : 0));
    for (const auto& [text, count] : seen)
        if (expected.count(text) == 0)
            wrong.push_back(text + " not expected, seen " + std::to_string(count));
    EXPECT_EQ(wrong, std::vector<std::string>());
    EXPECT_EQ(recorder.errors(), std::vector<std::string>());
}

// Sets the watcher's change buffer for the watchers made while it lives.
class SmallBuffer {
public:
    explicit SmallBuffer(std::size_t bytes) {
        windows_backend::set_change_buffer_size_for_testing(bytes);
    }
    ~SmallBuffer() { windows_backend::set_change_buffer_size_for_testing(0); }
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;
};

// Holds the reader up (blocked in the callback, as if starved of CPU) while far more changes
// come than its small buffer holds, so that the system drops them all, and makes folders
// meanwhile: one created with a subfolder, one moved in from outside with a subfolder. Under
// Wine neither would be watched inside had nobody looked, since their own records were dropped.
// After the overflow, changes in them and elsewhere must arrive with their right paths; the
// lost changes themselves are not reported.
TEST_P(WindowsWatcherFrom, OverflowIsRepairedAndLaterChangesHaveTheirPaths) {
    ASSERT_EQ(run_win32({folder("flood"), folder("@out/moved in"), folder("@out/moved in/inner")},
                        root, out),
              "");
    const SmallBuffer small(1024);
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

    hold = true;
    ASSERT_EQ(run_win32({file("hold")}, root, out), "");
    ASSERT_TRUE(recorder.wait_until([&](const auto&) { return holding.load(); }));
    // The folders come after more records than the buffer holds, so that whatever the first
    // read takes while the reader is held, theirs are dropped.
    std::vector<Op> flood;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(file("flood/f" + std::to_string(i)));
        if (i == 60) {
            flood.push_back(folder("created"));
            flood.push_back(folder("created/sub"));
            flood.push_back(move("@out/moved in", "moved in"));
        }
    }
    const std::string flooded = run(GetParam(), flood, root, out);
    hold = false;
    release.set_value();
    ASSERT_EQ(flooded, "");

    const auto overflowed = [&] {
        for (const std::string& error : recorder.errors()) {
            if (error.find("overflowed") != std::string::npos) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!overflowed() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(overflowed()) << joined_lines(recorder.errors());
    ASSERT_EQ(run(GetParam(),
                  {file("created/sub/x"), file("moved in/inner/y"), file("flood/after"),
                   file("zz-marker")},
                  root, out),
              "");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")))
        << joined_lines(recorder.lines());

    // Records the system read from its own queue only after the overflow still come; each at
    // most once, and with its right path.
    std::map<std::string, int> during = {
        {line(K::Create, root / "created"), 0},
        {line(K::Create, root / "created/sub"), 0},
        {line(K::Create, root / "moved in"), 0},
        {line(K::Create, root / "moved in/inner"), 0},
    };
    for (int i = 0; i < 300; ++i) during[line(K::Create, root / ("flood/f" + std::to_string(i)))];
    std::vector<std::string> after;
    for (const std::string& text : recorder.lines()) {
        const auto it = during.find(text);
        if (it == during.end() || ++it->second > 1) after.push_back(text);
    }
    EXPECT_EQ(after, (std::vector<std::string>{
                         line(K::Create, root / "hold"),
                         line(K::Create, root / "created/sub/x"),
                         line(K::Create, root / "moved in/inner/y"),
                         line(K::Create, root / "flood/after"),
                         line(K::Create, root / "zz-marker"),
                     }));
}

INSTANTIATE_TEST_SUITE_P(Sources, WindowsWatcherFrom,
                         ::testing::Values(Source::Win32, Source::Linux),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return source_name(info.param);
                         });

// ---- The watch itself
// ----------------------------------------------------------------------------

TEST(WindowsWatcher, NamesThatAreNotUtf16BecomeReplacementCharacters) {
    const std::wstring lone_high = std::wstring(L"a") + wchar_t(0xD800) + L"b";
    const std::wstring lone_low = std::wstring(L"a") + wchar_t(0xDC00);
    const std::wstring reversed = std::wstring() + wchar_t(0xDC00) + wchar_t(0xD800);
    const std::wstring pair = std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE00);  // U+1F600
    EXPECT_EQ(narrow(lone_high),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(narrow(lone_low), "a\xEF\xBF\xBD");
    EXPECT_EQ(narrow(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(narrow(pair), "x\xF0\x9F\x98\x80");
    EXPECT_EQ(narrow(L"ñandú 日本"), "ñandú 日本");
}

TEST(WindowsWatcher, WatchRejectsWhatCannotBeWatched) {
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_EQ(run_win32({folder("gone"), del_folder("gone")}, root, root), "");
    for (const std::string& path : {root / "never/existed", root / "gone", std::string()}) {
        const Result<> result = watcher->watch(path);
        EXPECT_FALSE(result.ok()) << path;
        if (!result.ok()) {
            EXPECT_NE(result.error().message.find("'" + path + "'"), std::string::npos);
        }
    }
    const std::string not_utf8 = root.path() + "\\caf\xE9";
    EXPECT_FALSE(watcher->watch(not_utf8).ok());
}

// Paths start with the folder exactly as given; a trailing separator must not be doubled.
TEST(WindowsWatcher, PathsKeepTheWatchedFolderText) {
    TempDir root;
    ASSERT_EQ(run_win32({folder("sub")}, root, root), "");
    std::string forward = root.path();
    std::replace(forward.begin(), forward.end(), '\\', '/');
    struct Spelling {
        std::string watched;
        std::string created;  // relative to the temporary folder
        std::string reported;
    };
    const std::vector<Spelling> spellings = {
        {root.path() + "\\", "f1", root.path() + "\\f1"},
        {forward + "/", "sub/f2", forward + "/sub\\f2"},
        {root.path() + "\\sub\\..\\sub", "sub/f3", root.path() + "\\sub\\..\\sub\\f3"},
        {"\\\\?\\" + root.path(), "f4", "\\\\?\\" + root.path() + "\\f4"},
    };
    for (const Spelling& spelling : spellings) {
        Recorder recorder;
        auto watcher = start_watcher(recorder);
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(watcher->watch(spelling.watched).ok()) << spelling.watched;
        ASSERT_EQ(run_win32({file(spelling.created)}, root, root), "");
        ASSERT_TRUE(recorder.wait_for(line(K::Create, spelling.reported)))
            << spelling.watched << joined_lines(recorder.lines());
        EXPECT_EQ(recorder.lines(), std::vector<std::string>{line(K::Create, spelling.reported)});
    }
}

// A watched folder whose own path is longer than MAX_PATH, given in the ordinary form.
TEST(WindowsWatcher, WatchedFolderLongerThanMaxPath) {
    TempDir root;
    ASSERT_EQ(run_win32({folder(kLong1), folder(kLong1 + "/" + kLong2), folder(kDeep)}, root, root),
              "");
    const std::string deep = root / kDeep;
    ASSERT_GT(deep.size(), static_cast<size_t>(MAX_PATH));
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(deep).ok());
    ASSERT_EQ(
        run_win32({file(kDeep + "/f.txt"), move(kDeep + "/f.txt", kDeep + "/g.txt")}, root, root),
        "");
    ASSERT_TRUE(recorder.wait_for(line(K::RenameTo, deep + "\\g.txt")));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{line(K::Create, deep + "\\f.txt"),
                                                          line(K::RenameFrom, deep + "\\f.txt"),
                                                          line(K::RenameTo, deep + "\\g.txt")}));
}

TEST(WindowsWatcher, SameFolderTwiceInOneWatcherReportsOnce) {
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    ASSERT_EQ(run_win32({file("f"), file("zz-marker")}, root, root), "");
    ASSERT_TRUE(recorder.wait_for(line(K::Create, root / "zz-marker")));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{line(K::Create, root / "f"),
                                                          line(K::Create, root / "zz-marker")}));
}

// A plain file can be watched: only its own changes are reported, under its own path.
TEST(WindowsWatcher, PlainFileCanBeWatched) {
    TempDir root;
    ASSERT_EQ(run_win32({file("f.txt"), file("other.txt")}, root, root), "");
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root / "f.txt").ok());
    ASSERT_EQ(run_win32({write("other.txt"), write("f.txt"), del("f.txt")}, root, root), "");
    ASSERT_TRUE(recorder.wait_for(line(K::Remove, root / "f.txt")));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{line(K::Modify, root / "f.txt"),
                                                          line(K::Remove, root / "f.txt")}));
}

// Destruction ends the reader thread even while changes keep coming, and the callback is not
// called afterwards (its owner may be gone).
TEST(WindowsWatcher, NoCallbackAfterDestructionUnderLoad) {
    TempDir root;
    Recorder recorder;
    auto watcher = start_watcher(recorder);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(root.path()).ok());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string name = "f" + std::to_string(i % 200);
            (void)run_win32({file(name), del(name)}, root, root);
        }
    });
    ASSERT_TRUE(recorder.wait_until([](const auto& lines) { return lines.size() > 20; }));
    const DWORD threads_before = thread_count();
    watcher.reset();
    const size_t after_stop = recorder.lines().size();
    EXPECT_EQ(thread_count(), threads_before - 1);
    std::this_thread::sleep_for(100ms);
    stop = true;
    writer.join();
    EXPECT_EQ(recorder.lines().size(), after_stop);
}

}  // namespace
}  // namespace platform
