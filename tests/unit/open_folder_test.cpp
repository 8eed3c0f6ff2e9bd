/*
 * Runs the open-folder flow on a test runtime, from a menu event and a queued folder answer to the
 * messages that follow. A listener on the "kestrova" event gathers those messages in one list,
 * which the tests compare with what they expect. File changes are noticed in the background, so
 * the tests poll with a time limit instead of asserting at once. Every test has its own temporary
 * directory and app.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/test_backend.h"
#include "shell/startup.h"

using platform::Json;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so background_ outlives app_, which was built with it.
// rt_ owns nothing and is valid only while app_ is.
class OpenFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and dir_
        // is copied from it only afterwards.
        char tmpl[] = "/tmp/kestrova-open-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto app = kestrova::build_app(background_);
        ASSERT_TRUE(app.ok());
        app_.emplace(std::move(app).value());
        rt_ = &platform::testing::runtime_of(*app_);
        ASSERT_TRUE(rt_->start().ok());
        app_->handle().listen("kestrova",
                              [this](const Json& payload) { heard_.push_back(payload); });
    }
    void TearDown() override {
        // Stopped before the directory goes, so that its removal is not itself reported as
        // changes. Some tests have already called stop, so a second call must be harmless.
        background_.stop();
        fs::remove_all(dir_);
    }

    // Runs the UI thread's work until `count` messages were heard.
    bool wait_heard(std::size_t count) {
        // At most 500 rounds of 10 ms, about five seconds, and done as soon as enough was heard.
        for (int i = 0; i < 500 && heard_.size() < count; ++i) {
            rt_->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Picks up what was posted during the last sleep. It can also bring in more than `count`,
        // hence the >= below.
        rt_->drain();
        return heard_.size() >= count;
    }

    std::string dir_;
    kestrova::Background background_;
    std::optional<platform::App> app_;
    platform::testing::TestRuntime* rt_ = nullptr;
    std::vector<Json> heard_;
};

TEST_F(OpenFolder, ChosenFolderIsAnnouncedThenWatched) {
    rt_->folder_answers.push_back(dir_);
    rt_->dispatch_menu_event("open_folder");
    // Waiting for the watcher-started message too ensures that the watch is running before the
    // files below are touched.
    ASSERT_TRUE(wait_heard(2));
    EXPECT_EQ(heard_[0], (Json{{"type", "kestrova:folder-opened"}, {"path", dir_}}));
    EXPECT_EQ(heard_[1], (Json{{"type", "kestrova:watcher-started"}, {"path", dir_}}));

    std::ofstream(dir_ + "/a.txt") << "x";
    fs::rename(dir_ + "/a.txt", dir_ + "/b.txt");
    fs::remove(dir_ + "/b.txt");
    ASSERT_TRUE(wait_heard(6));
    // The inner braces make "paths" an array holding one path, not a plain string.
    const auto changed = [&](const char* kind, const std::string& name) {
        return Json{
            {"type", "kestrova:file-changed"}, {"kind", kind}, {"paths", {dir_ + "/" + name}}};
    };
    // Leaves out the two messages of the flow itself, folder-opened and watcher-started.
    std::vector<Json> changes(heard_.begin() + 2, heard_.end());
    // Writing may be reported more than once; the rest is exact.
    std::erase(changes, changed("Modify(Any)", "a.txt"));
    EXPECT_EQ(changes, (std::vector<Json>{
                           changed("Create(Any)", "a.txt"), changed("Modify(Name(From))", "a.txt"),
                           changed("Modify(Name(To))", "b.txt"), changed("Remove(Any)", "b.txt")}));
}

// Answers are used in order: the cancelled request posts nothing, and the missing folder is
// announced but gets no watcher-started message.
TEST_F(OpenFolder, CancelAndVanishedFoldersPostNothingMore) {
    rt_->folder_answers.push_back(std::nullopt);  // cancelled
    rt_->folder_answers.push_back(dir_ + "/gone");
    rt_->dispatch_menu_event("open_folder");
    rt_->dispatch_menu_event("open_folder");
    ASSERT_TRUE(wait_heard(1));
    // Both flows are over once their owner has stopped them.
    for (int i = 0; i < 500 && rt_->folder_requests < 2; ++i) {
        rt_->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stopping and then draining brings out whatever a flow still had to post, so a late extra
    // message would fail the exact comparison below.
    background_.stop();
    rt_->drain();
    EXPECT_EQ(rt_->folder_requests, 2);
    EXPECT_EQ(heard_,
              (std::vector<Json>{{{"type", "kestrova:folder-opened"}, {"path", dir_ + "/gone"}}}));
}

TEST_F(OpenFolder, UndecodableFolderNameIsShownWithReplacementButWatchedForReal) {
    // The byte FF can't occur in UTF-8, so this name can't go into a JSON message as it is.
    const std::string odd = dir_ + "/caf\xff";
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    rt_->folder_answers.push_back(odd);
    rt_->dispatch_menu_event("open_folder");
    ASSERT_TRUE(wait_heard(2));
    // EF BF BD is U+FFFD, the replacement character, standing here for the single byte FF.
    const std::string shown = dir_ + "/caf\xEF\xBF\xBD";
    EXPECT_EQ(heard_[0]["path"], shown);
    EXPECT_EQ(heard_[1], (Json{{"type", "kestrova:watcher-started"}, {"path", shown}}));
    // Created under the real bytes. No folder with the shown name exists, so a report proves that
    // the watch uses the original path.
    std::ofstream(odd + "/n.txt") << "";
    ASSERT_TRUE(wait_heard(3));
    EXPECT_EQ(heard_[2]["paths"], (Json{shown + "/n.txt"}));
}

TEST_F(OpenFolder, TheSameFolderTwiceIsWatchedTwiceUntilStopped) {
    // Calling watch directly skips the folder request, so each call announces only
    // watcher-started.
    ASSERT_TRUE(background_.watch(app_->handle(), dir_).ok());
    ASSERT_TRUE(background_.watch(app_->handle(), dir_).ok());
    ASSERT_TRUE(wait_heard(2));
    std::ofstream(dir_ + "/twice.txt") << "";
    ASSERT_TRUE(wait_heard(4));
    // The watcher-started messages have no "kind", so value() gives "" and the && stops before
    // "paths", which must not be looked up on a const object lacking it.
    const auto created = [&](const Json& m) {
        return m.value("kind", "") == "Create(Any)" && m["paths"] == Json{dir_ + "/twice.txt"};
    };
    EXPECT_EQ(std::count_if(heard_.begin(), heard_.end(), created), 2);

    // Stopping ends every watch: each watcher goes, its channel closes, its
    // forwarding thread ends and is joined (a thread that never saw its
    // channel close would hang here).
    background_.stop();
    rt_->drain();
    // Counted after a drain, so that messages queued before the stop aren't taken for new ones.
    const std::size_t before = heard_.size();
    std::ofstream(dir_ + "/after.txt") << "";
    // Silence can't be waited for by count, so a fixed pause gives a leftover watch time to
    // report.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rt_->drain();
    EXPECT_EQ(heard_.size(), before);
    // Nothing new starts once stopped.
    EXPECT_FALSE(background_.watch(app_->handle(), dir_).ok());
    EXPECT_FALSE(background_.open_folder(app_->handle()));
}

TEST_F(OpenFolder, ChangeMessagesReachThePageAsTheJsonLibraryWritesThem) {
    // The watch writes its messages itself; each must be byte for byte what
    // the library makes of the same object, odd names included.
    const std::vector<std::string> names = {"plain name.txt",    "quote\"d", "back\\slash",
                                            "tab\tand\nnewline", "ctl\x01",  "del\x7f",
                                            "caf\xc3\xa9",       "bad\xff",  "lone\xed\xa0\x80"};
    ASSERT_TRUE(background_.watch(app_->handle(), dir_).ok());
    ASSERT_TRUE(wait_heard(1));
    for (const auto& name : names) std::ofstream(dir_ + "/" + name) << "";
    ASSERT_TRUE(wait_heard(1 + names.size()));

    std::string page;
    // Messages may be spread over several evaluations, so all of them are joined before searching.
    for (const auto& script : rt_->find("main")->deliveries) page += script;
    for (const auto& name : names) {
        // display_text comes first because dump() throws on invalid UTF-8, which "bad\xff" and the
        // lone surrogate ED A0 80 both are.
        const Json expected = {{"type", "kestrova:file-changed"},
                               {"kind", "Create(Any)"},
                               {"paths", {platform::display_text(dir_ + "/" + name)}}};
        EXPECT_NE(page.find("w.postMessage(" + expected.dump() + ",t);"), std::string::npos)
            << expected.dump();
        EXPECT_NE(std::find(heard_.begin(), heard_.end(), expected), heard_.end());
    }
}

TEST_F(OpenFolder, AFolderThatCannotBeWatchedEndsOnlyThatFlow) {
    // The direct start shows the failure itself; the menu flow after it shows that the same app
    // can still open and watch a folder.
    auto failed = kestrova::FolderWatch::start(app_->handle(), dir_ + "/missing");
    ASSERT_FALSE(failed.ok());
    rt_->folder_answers.push_back(dir_);
    rt_->dispatch_menu_event("open_folder");
    ASSERT_TRUE(wait_heard(2));
    EXPECT_EQ(heard_[1], (Json{{"type", "kestrova:watcher-started"}, {"path", dir_}}));
}

}  // namespace
