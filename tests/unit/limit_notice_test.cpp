#include "watch/limit_notice.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(LimitNotice, NamesFolderCountLimitAndHowToRaiseIt) {
    const platform::WatchLimitReached system{"/src/mono", 4000, 8192,
                                             "fs.inotify.max_user_watches"};
    const LimitNotice notice = limit_notice(system);
    EXPECT_EQ(notice.title, "Some folders are not watched");
    EXPECT_EQ(notice.body,
              "4000 folders in /src/mono are not watched: the system's limit of 8192 file watches "
              "(fs.inotify.max_user_watches) was reached, so changes in them are not reported. "
              "To raise it: sudo sysctl fs.inotify.max_user_watches=524288, and to keep it, put "
              "the line \"fs.inotify.max_user_watches=524288\" in a file in /etc/sysctl.d/ (such "
              "as 60-file-watches.conf).");
    EXPECT_EQ(notice.line, "Kestrova: " + notice.body);

    // Inside a user namespace the namespace's own setting is the one to raise, and only
    // there; a tree bigger than the usual suggestion gets room to grow.
    const platform::WatchLimitReached own{"/src/big", 900'000, 1000, "user.max_inotify_watches"};
    EXPECT_EQ(suggested_watch_limit(own), 2'097'152u);
    EXPECT_NE(limit_notice(own).body.find("To raise it: sysctl user.max_inotify_watches=2097152 "
                                          "in the user namespace Kestrova runs in."),
              std::string::npos);
}

// The folder's name is the outside input here: it must neither carry markup into the
// notification nor break the standard-error notice into several lines or control the terminal.
TEST(LimitNotice, FolderNameCannotAddMarkupOrLines) {
    const platform::WatchLimitReached report{"/tmp/<b>x</b>&\nrm\x1b[2J", 1, 100, ""};
    const LimitNotice notice = limit_notice(report);
    EXPECT_NE(notice.body.find("1 folder in /tmp/&lt;b&gt;x&lt;/b&gt;&amp;\nrm\x1b[2J is not"),
              std::string::npos)
        << notice.body;
    EXPECT_EQ(notice.body.find('<'), std::string::npos);
    EXPECT_EQ(notice.line.find('\n'), std::string::npos);
    EXPECT_EQ(notice.line.find('\x1b'), std::string::npos);
    EXPECT_NE(notice.line.find("(fs.inotify.max_user_watches)"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
