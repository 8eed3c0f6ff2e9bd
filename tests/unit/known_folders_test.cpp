// The Linux backend's well-known folders, read from the environment as the
// XDG base-directory rules say: a variable counts only when it holds an
// absolute path.

#include "linux/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using platform::KnownFolder;

// Sets (or, with nothing, unsets) a variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the variable changes, since setenv may invalidate what getenv
    // returned. Only the name's pointer is kept, so it must outlive the object; the tests pass
    // literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // A variable that was unset is unset again rather than left empty. Nested scopes unwind in
    // reverse order, each putting back what it found.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A failed lookup is recorded here and gives an empty string, which matches none of the expected
// paths.
std::string folder(KnownFolder which) {
    auto found = platform::linux_backend::known_folder(which);
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value() : "";
}

TEST(KnownFolders, XdgVariablesWhenAbsoluteElseBelowHome) {
    struct Case {
        KnownFolder folder;
        const char* variable;
        const char* below_home;
    };
    const Case cases[] = {
        {KnownFolder::Config, "XDG_CONFIG_HOME", "/.config"},
        {KnownFolder::Data, "XDG_DATA_HOME", "/.local/share"},
        {KnownFolder::Cache, "XDG_CACHE_HOME", "/.cache"},
    };
    // Stays set for the whole loop, so every fallback has a known base.
    ScopedEnv home("HOME", "/home/ana");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            ScopedEnv set(c.variable, "/srv/x");
            EXPECT_EQ(folder(c.folder), "/srv/x");
        }
        {
            // A relative value is ignored, not resolved against the working directory: Config
            // gives /home/ana/.config.
            ScopedEnv relative(c.variable, "relative/x");
            EXPECT_EQ(folder(c.folder), std::string("/home/ana") + c.below_home);
        }
        {
            // An empty variable is set but holds no absolute path, so it counts like an unset one.
            ScopedEnv empty(c.variable, "");
            EXPECT_EQ(folder(c.folder), std::string("/home/ana") + c.below_home);
        }
        {
            ScopedEnv unset(c.variable, std::nullopt);
            EXPECT_EQ(folder(c.folder), std::string("/home/ana") + c.below_home);
        }
    }
    EXPECT_EQ(folder(KnownFolder::Home), "/home/ana");
}

// Home has nothing further to fall back on: unset or relative, it becomes the root. Temp follows
// TMPDIR and otherwise becomes /tmp.
TEST(KnownFolders, HomeAndTempFallBackToTheRootAndTmp) {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(folder(KnownFolder::Home), "/");
    }
    {
        ScopedEnv home("HOME", "not/absolute");
        EXPECT_EQ(folder(KnownFolder::Home), "/");
    }
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/ana");
        EXPECT_EQ(folder(KnownFolder::Temp), "/var/tmp/ana");
    }
    {
        ScopedEnv tmp("TMPDIR", std::nullopt);
        EXPECT_EQ(folder(KnownFolder::Temp), "/tmp");
    }
}

}  // namespace
