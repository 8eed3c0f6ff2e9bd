// Autostart entries in a throw-away XDG_CONFIG_HOME, checked the way a session would read them:
// Debian's desktop-file-validate, GLib's desktop-entry loader and shell-style argument parsing.

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "linux/autostart_entry.h"

namespace fs = std::filesystem;
using platform::linux_backend::AutostartEntry;

namespace {

// Already ends in .desktop, so it serves unchanged as the entry's file name, which entry() below
// spells out.
constexpr const char* kIdentifier = "app.kestrova.desktop";

// Remembers a variable and puts it back at the end of its life, but sets nothing itself, so a test
// may call setenv and unsetenv freely in between.
class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) value_ = v;
    }
    ~SavedEnv() {
        if (value_) {
            setenv(name_, value_->c_str(), 1);
        } else {
            // Absent before means absent afterwards; an empty value would be a different state.
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> value_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of its statement, so the file is complete on disk when
// this returns.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The owner's execute permission is needed for GLib's loader to accept an entry that names this
// file. Nothing here starts it.
void make_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

// desktop-file-validate's verdict: empty when the entry passes.
std::string validator_complaints(const fs::path& entry) {
    // Holds the characters that argv points to, so it has to live until the spawn has returned.
    const std::string path = entry.string();
    const char* argv[] = {"desktop-file-validate", path.c_str(), nullptr};
    char* out = nullptr;
    char* err = nullptr;
    int status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &out, &err, &status, &error);
    if (!ran) {
        std::string message = error->message;
        g_error_free(error);
        return "desktop-file-validate did not run: " + message;
    }
    // Both streams count, so even a warning from a validator that exits with success is a
    // complaint.
    std::string complaints = std::string(out) + err;
    g_free(out);
    g_free(err);
    // A failing exit without any output would otherwise look like a pass.
    if (!g_spawn_check_wait_status(status, nullptr) && complaints.empty()) {
        complaints = "desktop-file-validate failed";
    }
    return complaints;
}

// The entry's Exec line as a key-file reader returns it (string escapes undone).
std::string exec_line(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    // Returns an owned copy, or null when the key is missing; the caller then sees an empty line.
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string result = exec ? exec : "";
    g_free(exec);
    g_key_file_unref(file);
    return result;
}

// A command that cannot be parsed gives an empty list, which never equals the one-element lists
// the tests expect.
std::vector<std::string> shell_args(const std::string& command) {
    int argc = 0;
    char** argv = nullptr;
    std::vector<std::string> args;
    if (g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) {
        args.assign(argv, argv + argc);
        g_strfreev(argv);
    }
    return args;
}

// What GLib's launcher would start from the entry, or nothing when its loader refuses the
// entry (it also refuses one whose program it cannot find).
std::vector<std::string> launcher_args(const fs::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return {};
    // The command line belongs to info, so it is split into owned strings before info is released.
    auto args = shell_args(g_app_info_get_commandline(G_APP_INFO(info)));
    g_object_unref(info);
    return args;
}

// Gives each test its own folder under /tmp with a small program in it, and points XDG_CONFIG_HOME
// at a config folder that does not exist yet. The two SavedEnv members are built before SetUp
// changes the environment and destroyed after TearDown, so later tests find the old values.
class LoginItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place and leaves the real
        // name here.
        char pattern[] = "/tmp/login-items-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        program_ = root_ / "opt" / "kestrova" / "kestrova";
        make_program(program_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path autostart() const { return root_ / "config" / "autostart"; }
    fs::path entry() const { return autostart() / "app.kestrova.desktop"; }
    // Makes a new object on every call, which lets a test act as a second run of the program.
    AutostartEntry items() const { return AutostartEntry(kIdentifier, program_.string()); }

    std::vector<std::string> autostart_files() const {
        std::vector<std::string> names;
        // A missing folder counts as holding no files; directory_iterator would throw on it.
        if (!fs::exists(autostart())) return names;
        for (const auto& e : fs::directory_iterator(autostart())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    SavedEnv saved_config_{"XDG_CONFIG_HOME"};
    SavedEnv saved_home_{"HOME"};
    fs::path root_;
    fs::path program_;
};

TEST_F(LoginItemsTest, RegisterQueryUnregister) {
    auto login = items();
    EXPECT_EQ(login.entry_path(), entry().string());
    // The result converts to true when the query itself worked. Whether the entry is registered is
    // in value(), so the two are checked separately.
    ASSERT_TRUE(login.is_enabled());
    EXPECT_FALSE(login.is_enabled().value());
    // Asking must not create the folder; only enable does.
    ASSERT_FALSE(fs::exists(autostart()));

    ASSERT_TRUE(login.enable()) << login.enable().error().message;
    ASSERT_TRUE(fs::is_regular_file(entry()));
    EXPECT_EQ(autostart_files(), std::vector<std::string>{"app.kestrova.desktop"})
        << "the temporary file of the atomic write was left behind";
    EXPECT_EQ(validator_complaints(entry()), "");
    EXPECT_EQ(launcher_args(entry()), std::vector<std::string>{program_.string()});
    EXPECT_TRUE(login.is_enabled().value());
    // A second registration rewrites the same entry.
    ASSERT_TRUE(login.enable());
    EXPECT_TRUE(login.is_enabled().value());

    // A second object (another run of the program) sees the same state: nothing is cached.
    ASSERT_TRUE(items().disable());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(login.is_enabled().value());
    EXPECT_TRUE(login.disable()) << "removing an absent entry succeeds";
}

TEST_F(LoginItemsTest, EntryRemovedFromOutsideIsSeenByTheNextQuery) {
    auto login = items();
    ASSERT_TRUE(login.enable());
    ASSERT_TRUE(login.is_enabled().value());
    fs::remove(entry());
    EXPECT_FALSE(login.is_enabled().value());
    ASSERT_TRUE(login.enable());
    EXPECT_TRUE(login.is_enabled().value());
}

// For each key that switches an entry off, a good entry is written, edited by hand, and queried.
// It must then read as not registered, and enable must bring it back.
TEST_F(LoginItemsTest, SwitchedOffEntriesAreNotRegisteredAndEnableReplacesThem) {
    auto login = items();
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(off);
        ASSERT_TRUE(login.enable());
        std::string text = read_file(entry());
        text += std::string(off) + "\n";
        if (std::string(off).starts_with("X-GNOME")) {
            // The key is already there; a second copy would make the file invalid.
            const auto at = text.find("X-GNOME-Autostart-enabled=true\n");
            ASSERT_NE(at, std::string::npos);
            text.erase(at, std::string("X-GNOME-Autostart-enabled=true\n").size());
        }
        write_file(entry(), text);
        EXPECT_FALSE(login.is_enabled().value());
        ASSERT_TRUE(login.enable());
        EXPECT_TRUE(login.is_enabled().value());
        // enable writes the entry afresh instead of adding to it, so the line that switched it off
        // is gone.
        EXPECT_EQ(read_file(entry()).find(off), std::string::npos);
    }
}

// Each text is readable but does not start exactly this program, so it counts as not registered.
// An added argument such as --minimized is enough for that.
TEST_F(LoginItemsTest, StaleOrForeignEntriesUnderOurName) {
    auto login = items();
    const std::string header = "[Desktop Entry]\nType=Application\nName=kestrova\n";
    const std::vector<std::string> entries = {
        header + "Exec=/opt/old-place/kestrova\n",
        header + "Exec=\"" + program_.string() + "\" --minimized\n",
        header + "Exec=\"" + program_.string() + "\n",  // unterminated quote
        header,                                         // no Exec at all
        "this is not a key file\n",
    };
    for (const auto& text : entries) {
        SCOPED_TRACE(text);
        write_file(entry(), text);
        // Even a file that is no key file at all gives a successful query with the answer false,
        // not an error.
        ASSERT_TRUE(login.is_enabled());
        EXPECT_FALSE(login.is_enabled().value());
        ASSERT_TRUE(login.enable());
        EXPECT_TRUE(login.is_enabled().value());
        EXPECT_EQ(launcher_args(entry()), std::vector<std::string>{program_.string()});
    }

    // Other programs' entries stay where they are.
    write_file(autostart() / "other.desktop", header + "Exec=/usr/bin/true\n");
    ASSERT_TRUE(login.disable());
    EXPECT_EQ(autostart_files(), std::vector<std::string>{"other.desktop"});
}

TEST_F(LoginItemsTest, ConfigFolderFallsBackToHomeWhenUnsetOrRelative) {
    // Keeps the fallback inside the throw-away folder, away from the real home. The fixture
    // restores HOME afterwards.
    setenv("HOME", root_.c_str(), 1);
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile. Null stands for unset.
    for (const char* config : {static_cast<const char*>(nullptr), "relative/config", ""}) {
        if (config) {
            setenv("XDG_CONFIG_HOME", config, 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        const fs::path expected = root_ / ".config" / "autostart" / "app.kestrova.desktop";
        auto login = items();
        EXPECT_EQ(login.entry_path(), expected.string());
        ASSERT_TRUE(login.enable());
        EXPECT_TRUE(fs::exists(expected));
        ASSERT_TRUE(login.disable());
        EXPECT_FALSE(fs::exists(expected));
    }
}

TEST_F(LoginItemsTest, FailuresNameTheEntryAndTheReason) {
    auto login = items();
    // An entry that cannot be read is an error, not "not registered".
    fs::create_directories(autostart());
    // A link to itself cannot be opened by anyone, root included, which a permission bit would not
    // guarantee.
    fs::create_symlink(entry(), entry());
    const auto query = login.is_enabled();
    ASSERT_FALSE(query);
    EXPECT_NE(query.error().message.find(entry().string()), std::string::npos)
        << query.error().message;
    // Removes the link itself without following it, freeing the name for the next case.
    fs::remove(entry());

    // A folder where the entry belongs can be neither replaced nor removed.
    fs::create_directories(entry());
    const auto add = login.enable();
    ASSERT_FALSE(add);
    EXPECT_NE(add.error().message.find(entry().string()), std::string::npos) << add.error().message;
    const auto remove = login.disable();
    ASSERT_FALSE(remove);
    EXPECT_NE(remove.error().message.find(entry().string()), std::string::npos)
        << remove.error().message;
    EXPECT_TRUE(fs::is_directory(entry()));

    // A folder that cannot be created.
    fs::remove_all(root_ / "config");
    // With a regular file named config, the autostart folder below it cannot be created. The
    // message must still name the entry, not just the folder.
    write_file(root_ / "config", "a file, not a folder");
    const auto blocked = login.enable();
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find(entry().string()), std::string::npos)
        << blocked.error().message;
}

// Install paths a user may really have, each starting the program it names.
TEST_F(LoginItemsTest, HostileProgramPathsSurviveTheRoundTrip) {
    const std::vector<std::string> tails = {
        "My Programs/kestrova",
        "quote\"d/kestrova",
        "it's/kestrova",
        "back\\slash/kes\\trova",
        "dollar/$HOME/kestrova$",
        "back`quote`/kestrova",
        "Programmé/ケストロヴァ",
        "all of it/\"'\\$`;|&<>*?#()~=[]{} !/kestrova",
        " leading space/kestrova",
        "trailing space /kestrova ",
        "\\\\double/\\$escaped",
        "key=value/kestrova",
        "=/kestrova=",
    };
    for (const auto& tail : tails) {
        SCOPED_TRACE(tail);
        // The tails must not begin with a slash: operator/ would then drop root_ and make_program
        // would write outside the throw-away folder.
        const fs::path program = root_ / "apps" / tail;
        make_program(program);
        AutostartEntry login(kIdentifier, program.string());
        ASSERT_TRUE(login.enable()) << login.enable().error().message;
        EXPECT_EQ(validator_complaints(entry()), "") << read_file(entry());
        // Only the key file's own escapes are undone here, the Exec quoting is still in place. One
        // backslash in the path is two on this line and four in the file.
        const std::string exec = exec_line(entry());
        // An argument holding a reserved character is written in double quotes; neither check
        // below would notice a bare '='.
        if (program.string().find_first_of(" \t\n\"'\\><~|&;$*?#()`=") != std::string::npos) {
            EXPECT_TRUE(exec.size() >= 2 && exec.front() == '"' && exec.back() == '"') << exec;
        }
        // Three readers must agree on a single argument equal to the path: GLib's shell parser,
        // parse_exec, and GLib's desktop-entry loader. A space or quote that escaped the quoting
        // would split the path or make the parse fail.
        EXPECT_EQ(shell_args(exec), std::vector<std::string>{program.string()}) << exec;
        EXPECT_EQ(AutostartEntry::parse_exec(exec), std::vector<std::string>{program.string()});
        EXPECT_EQ(launcher_args(entry()), std::vector<std::string>{program.string()})
            << read_file(entry());
        EXPECT_TRUE(login.is_enabled().value());
        // Leaves no entry behind, so the next path starts without one.
        ASSERT_TRUE(login.disable());
    }
}

// enable must turn these paths down before it writes. The error names the entry and the reason,
// and no file appears, not even a temporary one.
TEST_F(LoginItemsTest, PathsTheFormatCannotCarryAreRefusedWithoutAnEntry) {
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::string base = (root_ / "apps").string();
    const std::vector<Case> cases = {
        {base + "/line\nbreak/kestrova", "line break"},
        {base + "/tab\there/kestrova", "control character"},
        {base + "/100%/kestrova", "'%'"},
        {base + "/%u/kestrova", "'%'"},
        {"relative/kestrova", "not absolute"},
        {base + "/bad-\xff-utf8/kestrova", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        AutostartEntry login(kIdentifier, c.path);
        const auto result = login.enable();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(entry().string()), std::string::npos)
            << result.error().message;
        EXPECT_NE(result.error().message.find(c.reason), std::string::npos)
            << result.error().message;
        // Holds for the path with a line break too, so that path cannot appear raw in the message.
        EXPECT_EQ(result.error().message.find('\n'), std::string::npos)
            << "the message stays on one line";
        // Passes whether or not the folder was created, since autostart_files treats a missing one
        // as empty.
        EXPECT_TRUE(autostart_files().empty());
        EXPECT_FALSE(login.is_enabled().value());
    }
}

// The .desktop ending is added only when absent. A slash or space becomes an underscore, and a
// leading dot gets one in front: ../up/and away first turns into .._up_and_away, then gains the
// prefix and the ending. An empty name becomes a lone underscore.
TEST(LoginItemsNames, EntryFileNameFromIdentifier) {
    EXPECT_EQ(AutostartEntry::entry_file_name("app.kestrova.desktop"), "app.kestrova.desktop");
    EXPECT_EQ(AutostartEntry::entry_file_name("localhost.desktop"), "localhost.desktop");
    EXPECT_EQ(AutostartEntry::entry_file_name("app.kestrova"), "app.kestrova.desktop");
    EXPECT_EQ(AutostartEntry::entry_file_name("../up/and away"), "_.._up_and_away.desktop");
    EXPECT_EQ(AutostartEntry::entry_file_name(""), "_.desktop");
    EXPECT_EQ(AutostartEntry::entry_file_name(".desktop"), "_.desktop");
}

TEST(LoginItemsNames, CurrentExecutableIsThisProgram) {
    const auto path = AutostartEntry::current_executable();
    ASSERT_TRUE(path) << path.error().message;
    // /proc/self/exe is a link to the running binary; canonical resolves it to the real path,
    // which current_executable has to match.
    EXPECT_EQ(fs::path(path.value()), fs::canonical("/proc/self/exe"));
    EXPECT_TRUE(fs::path(path.value()).is_absolute());
}

// A well-formed line gives the list of arguments, a malformed one gives nullopt instead of a
// partial list.
TEST(LoginItemsNames, ParseExecFollowsTheQuotingRules) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(AutostartEntry::parse_exec("/usr/bin/a b"), (Args{"/usr/bin/a", "b"}));
    // Inside double quotes a backslash may escape a quote, a backquote, a dollar sign or another
    // backslash. The four pairs here shrink to four characters, and the space stays in the
    // argument.
    EXPECT_EQ(AutostartEntry::parse_exec("\"/a b/\\\"\\`\\$\\\\\""), (Args{"/a b/\"`$\\"}));
    // A doubled percent sign reads as one, although enable refuses to write a path that contains
    // any.
    EXPECT_EQ(AutostartEntry::parse_exec("/a%%b"), (Args{"/a%b"}));
    // The three refused forms: a backslash before a character that needs no escape, a quote left
    // open, and text that follows a closing quote without a space.
    EXPECT_EQ(AutostartEntry::parse_exec("\"/a\\xb\""), std::nullopt);
    EXPECT_EQ(AutostartEntry::parse_exec("\"/a b"), std::nullopt);
    EXPECT_EQ(AutostartEntry::parse_exec("\"/a\"b"), std::nullopt);
}

}  // namespace
