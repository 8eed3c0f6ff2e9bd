// The page's path service: lexical rules of both platforms (checked on every
// platform, since they are plain text), and the service as the page calls it,
// with the well-known folders the backend reports.

#include "core/paths.h"

#include <gtest/gtest.h>

#include "platform/fs_watcher.h"
#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"

namespace {

using platform::Json;
using platform::paths::Style;
namespace paths = platform::paths;

// Expected answers for one path. The functions are handed the path as written, so dirname and
// basename describe the raw text: "../x/../.." has the dirname "../x/.." although it normalizes to
// "../..".
struct Case {
    const char* path;
    const char* normalized;
    const char* dirname;
    const char* basename;
    bool absolute;
};

// The expectations do not stop the test, so one run lists the wrong answers of the whole table.
// The trace names the input path, since the failing line alone is shared by the rows.
void check(Style style, const Case& c) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths::normalize(c.path, style), c.normalized);
    EXPECT_EQ(paths::dirname(c.path, style), c.dirname);
    EXPECT_EQ(paths::basename(c.path, style), c.basename);
    EXPECT_EQ(paths::is_absolute(c.path, style), c.absolute);
}

// A step up cancels a named folder before it, is dropped at the root and is kept in a relative
// path. So "/../a/./b/.." ends as "/a", while "../x/../.." loses only its x and stays "../..".
TEST(Paths, PosixRules) {
    const Case cases[] = {
        {"", ".", ".", "", false},
        {"/", "/", "/", "", true},
        {"//", "/", "/", "", true},
        {"/a", "/a", "/", "a", true},
        {"//a", "/a", "/", "a", true},
        {"a", "a", ".", "a", false},
        {"a/b/", "a/b", "a", "b", false},
        {"/a//b", "/a/b", "/a", "b", true},
        {"a//", "a", ".", "a", false},
        {"../x/../..", "../..", "../x/..", "..", false},
        {"/../a/./b/..", "/a", "/../a/./b", "..", true},
        // A backslash is an ordinary character here.
        {"a\\b", "a\\b", ".", "a\\b", false},
        {"C:\\x", "C:\\x", ".", "C:\\x", false},
    };
    for (const Case& c : cases) check(Style::Posix, c);
    EXPECT_EQ(paths::join({"/a", "", "b/../c"}, Style::Posix), "/a/c");
    // Parts apply from left to right and an absolute one replaces what came before it: /etc
    // discards /home/u/a, then "../x" gives /etc/../x, which is /x.
    EXPECT_EQ(paths::resolve("/home/u", {"a", "/etc", "../x"}, Style::Posix), "/x");
    EXPECT_EQ(paths::resolve("/home/u", {"", "a/./b"}, Style::Posix), "/home/u/a/b");
}

// Both slashes separate and come out as backslashes, while the drive letter keeps its case. Only a
// root stops the steps up: "c:\a\..\.." ends at "c:\", but "C:a\..\.." has no root and becomes
// "C:..".
TEST(Paths, WindowsRules) {
    const Case cases[] = {
        {"", ".", ".", "", false},
        {"C:\\", "C:\\", "C:\\", "", true},
        {"C:/a/b", "C:\\a\\b", "C:\\a", "b", true},
        {"c:\\a\\..\\..", "c:\\", "c:\\a\\..", "..", true},
        {"C:\\a\\", "C:\\a", "C:\\", "a", true},
        // Relative to drive C's current folder.
        {"C:a\\..\\..", "C:..", "C:a\\..", "..", false},
        {"C:", "C:.", "C:", "", false},
        // The current drive's root.
        {"\\a\\b", "\\a\\b", "\\a", "b", true},
        {"/a//b/", "\\a\\b", "\\a", "b", true},
        // A share: its root cannot be left.
        {"\\\\srv\\share\\x\\..\\..", "\\\\srv\\share\\", "\\\\srv\\share\\x\\..", "..", true},
        {"//srv/share/f.txt", "\\\\srv\\share\\f.txt", "\\\\srv\\share\\", "f.txt", true},
        {"a/b\\c", "a\\b\\c", "a\\b", "c", false},
        {"\xc3\xa9t\xc3\xa9\\caf\xc3\xa9", "\xc3\xa9t\xc3\xa9\\caf\xc3\xa9", "\xc3\xa9t\xc3\xa9",
         "caf\xc3\xa9", false},
    };
    for (const Case& c : cases) check(Style::Windows, c);
    EXPECT_EQ(paths::join({"C:\\a", "", "b/../c"}, Style::Windows), "C:\\a\\c");
    EXPECT_EQ(paths::join({"/a", "b/../c"}, Style::Windows), "\\a\\c");

    const std::string base = "C:\\Users\\ana";
    struct Resolved {
        std::vector<std::string> parts;
        const char* expected;
    };
    // What a part replaces depends on its prefix. A drive root or a share replaces the base, and
    // "\top" keeps only the base's drive. "c:rel" is on the base's drive whatever the case, so it
    // continues from the base; "D:rel" is on another drive, for which the base gives no folder, so
    // it starts at D's root.
    const Resolved resolved[] = {
        {{"docs", "..\\music"}, "C:\\Users\\ana\\music"},
        {{"D:\\x", "y"}, "D:\\x\\y"},
        {{"\\\\srv\\share", "..\\y"}, "\\\\srv\\share\\y"},
        {{"\\top"}, "C:\\top"},
        {{"c:rel"}, "C:\\Users\\ana\\rel"},
        {{"D:rel"}, "D:\\rel"},
        {{"", "."}, "C:\\Users\\ana"},
    };
    for (const Resolved& r : resolved)
        EXPECT_EQ(paths::resolve(base, r.parts, Style::Windows), r.expected) << r.parts.back();
}

TEST(Paths, WatchedEntriesJoinTheirFolderOnce) {
#ifdef _WIN32
    EXPECT_EQ(platform::watch_path("C:\\site", "a\\b.txt"), "C:\\site\\a\\b.txt");
    EXPECT_EQ(platform::watch_path("C:\\", "b.txt"), "C:\\b.txt");
    // The closing slash already separates, and it is kept as given: the folder's text is not
    // normalized.
    EXPECT_EQ(platform::watch_path("C:/site/", "b.txt"), "C:/site/b.txt");
#else
    EXPECT_EQ(platform::watch_path("/site", "a/b.txt"), "/site/a/b.txt");
    EXPECT_EQ(platform::watch_path("/", "b.txt"), "/b.txt");
    // On this platform the closing backslash is part of the folder's name, so a slash must still
    // be added.
    EXPECT_EQ(platform::watch_path("/site\\", "b.txt"), "/site\\/b.txt");
#endif
}

// The service as local content calls it.
struct PathService : ::testing::Test {
    // Building consumes the builder, so a fixture serves one application. The runtime pointer is
    // taken from the application in its final place, after the move into app_. A failed assertion
    // here makes gtest skip the test body, so rt is not used while null.
    void SetUp() override {
        auto app = std::move(builder).build(kestrova::make_config());
        ASSERT_TRUE(app.ok());
        app_.emplace(std::move(app).value());
        rt = &platform::testing::runtime_of(*app_);
        ASSERT_TRUE(rt->start().ok());
    }

    // The callback writes to a local by reference, so the answer has to arrive before handle_call
    // returns. If it did not, the expectation fails and the "unanswered" error stands in, so that
    // no empty optional is read.
    platform::Result<Json> call(const std::string& op, const Json& args) {
        std::optional<platform::Result<Json>> answer;
        rt->handle_call({"main", std::string(platform::kLocalOrigin)}, op, args,
                        [&](platform::Result<Json> r) { answer = std::move(r); });
        EXPECT_TRUE(answer.has_value()) << op;
        return answer.value_or(platform::make_error("unanswered"));
    }

    platform::Builder builder;
    std::optional<platform::App> app_;
    platform::testing::TestRuntime* rt = nullptr;
};

TEST_F(PathService, WellKnownFoldersComeFromTheBackendAndJoinNatively) {
    const char sep = paths::separator(paths::kNative);
#ifdef _WIN32
    const std::string config = "C:\\Users\\ana\\AppData\\Roaming";
#else
    const std::string config = "/home/ana/.config";
#endif
    rt->known_folders[platform::KnownFolder::Config] = config;
    EXPECT_EQ(call("path.resolve_directory", {{"directory", "config"}}).value(), config);
    EXPECT_EQ(
        call("path.resolve_directory", {{"directory", "config"}, {"path", "k/./x.json"}}).value(),
        config + sep + "k" + sep + "x.json");

    // A folder the system does not have fails with the backend's reason.
    auto cache = call("path.resolve_directory", {{"directory", "cache"}});
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().message, "no such folder here");
    auto unknown = call("path.resolve_directory", {{"directory", "desktop"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, platform::ErrorCode::InvalidArguments);
}

TEST_F(PathService, FractionalScaleAndPhysicalPixelsReachThePageAsReported) {
    // The two scales differ so that they cannot be mistaken for each other. No value may be
    // divided by them: at 1.5 a converted width of 1920 would read 1280. The web view is also 36
    // pixels lower than the window's inner area, which tells the two sizes apart.
    rt->geometry.scale = 1.5;
    rt->geometry.inner = {{10, 20}, {1920, 1080}};
    rt->geometry.webview = {{0, 0}, {1920, 1044}};
    rt->monitor_list = {{"Panel", {{0, 0}, {2880, 1800}}, 1.25}};
    EXPECT_EQ(call("window.scale_factor", Json::object()).value(), 1.5);
    EXPECT_EQ(call("window.inner_size", Json::object()).value(),
              (Json{{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(call("window.inner_position", Json::object()).value(), (Json{{"x", 10}, {"y", 20}}));
    EXPECT_EQ(call("webview.size", Json::object()).value(),
              (Json{{"width", 1920}, {"height", 1044}}));
    EXPECT_EQ(call("window.primary_monitor", Json::object()).value(),
              (Json{{"name", "Panel"},
                    {"position", {{"x", 0}, {"y", 0}}},
                    {"size", {{"width", 2880}, {"height", 1800}}},
                    {"scaleFactor", 1.25}}));
}

}  // namespace
