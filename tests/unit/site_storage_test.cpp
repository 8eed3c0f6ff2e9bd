#include "core/site_storage.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SiteStorage, DataFolderNoticeNamesFolderAndReason) {
    const StorageNotice notice =
        data_folder_notice("Kestrova", {"/home/ana/.local/share/app", "No space left on device"});
    EXPECT_EQ(notice.title, "Site data will not be kept");
    EXPECT_EQ(notice.line,
              "Kestrova: cannot save site data in /home/ana/.local/share/app (No space left on "
              "device): what the page stores now will not be kept.");
    EXPECT_EQ(notice.body,
              "Kestrova cannot save site data in /home/ana/.local/share/app (No space left on "
              "device): what the page stores now will not be kept. To keep it, make room on that "
              "disk or make the folder writable, and start Kestrova again.");
}

// The folder's name comes from the environment: it must neither carry markup into the
// notification nor break a line on standard error into several or control the terminal.
TEST(SiteStorage, FolderNameCannotAddMarkupOrLines) {
    const UnwritableFolder odd{"/tmp/<b>x</b>&\nrm\x1b[2J", "Read-only file system"};
    const StorageNotice notice = data_folder_notice("Kestrova", odd);
    EXPECT_NE(notice.body.find("in /tmp/&lt;b&gt;x&lt;/b&gt;&amp;\nrm\x1b[2J (Read-only"),
              std::string::npos)
        << notice.body;
    EXPECT_EQ(notice.body.find('<'), std::string::npos);
    for (const std::string& line : {notice.line, cache_folder_line("Kestrova", odd)}) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    // Nor bytes that are not UTF-8, which a notification cannot carry.
    const StorageNotice raw = data_folder_notice("Kestrova", {"/tmp/caf\xc3\xa9-\xff", "reason"});
    EXPECT_NE(raw.body.find("/tmp/caf\xc3\xa9-\xef\xbf\xbd (reason)"), std::string::npos)
        << raw.body;
    EXPECT_NE(raw.line.find("/tmp/caf\xc3\xa9-\xef\xbf\xbd (reason)"), std::string::npos);
}

}  // namespace
}  // namespace platform
