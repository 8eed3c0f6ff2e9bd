/*
 * Turns a report that the system ran out of file watches into text the user can act on, and shows
 * it. The notification body and the line for standard error are built from the same two sentences,
 * so both give the same facts and the same advice. The limit to suggest is worked out from the
 * report alone.
 */
#include "watch/limit_notice.h"

#include <cstdio>

#include "platform/desktop_notification.h"
#include "platform/json.h"
#include "shell/config.h"

namespace kestrova {

namespace {

constexpr std::string_view kSystemSetting = "fs.inotify.max_user_watches";

std::string folders_text(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " folder" : " folders");
}

}  // namespace

uint64_t suggested_watch_limit(const platform::WatchLimitReached& report) {
    // Doubling leaves room to grow. With a limit of 524,288 and 1,000 folders left out, needed is
    // 1,050,576; 1,048,576 falls short, so the loop stops at 2,097,152.
    const uint64_t needed = 2 * (report.limit + report.unwatched);
    uint64_t suggested = 524'288;
    while (suggested < needed) suggested *= 2;
    return suggested;
}

LimitNotice limit_notice(const platform::WatchLimitReached& report) {
    const std::string folder = platform::display_text(report.folder);
    // An empty name falls back to the system-wide setting, which also selects the sysctl.d advice
    // below.
    const std::string setting =
        report.setting.empty() ? std::string(kSystemSetting) : report.setting;
    const std::string raise = setting + "=" + std::to_string(suggested_watch_limit(report));
    // A limit of 0 is worded as unknown; the suggestion still counts it as 0.
    const std::string limit = report.limit > 0 ? std::to_string(report.limit) : "unknown";
    const std::string what = folders_text(report.unwatched) + " in " + folder +
                             (report.unwatched == 1 ? " is" : " are") +
                             " not watched: the system's limit of " + limit + " file watches (" +
                             setting + ") was reached, so changes in them are not reported.";
    // The system-wide setting is kept across restarts by a file in /etc/sysctl.d; a user
    // namespace's own is set inside that namespace.
    const bool system_wide = setting == kSystemSetting;
    const std::string how =
        system_wide ? "To raise it: sudo sysctl " + raise + ", and to keep it, put the line \"" +
                          raise + "\" in a file in /etc/sysctl.d/ (such as 60-file-watches.conf)."
                    : "To raise it: sysctl " + raise + " in the user namespace " +
                          std::string(kProductName) + " runs in.";
    LimitNotice notice;
    notice.title = "Some folders are not watched";
    notice.body = platform::notification_body_text(what + " " + how);
    notice.line = platform::one_plain_line(std::string(kProductName) + ": " + what + " " + how);
    return notice;
}

void tell_watch_limit(const platform::WatchLimitReached& report) {
    LimitNotice notice = limit_notice(report);
    // Title and body move into the notification and the line into the callback: separate members,
    // so no move empties another's text.
    platform::show_desktop_notification(
        {std::string(kProductName), std::move(notice.title), std::move(notice.body)},
        [line = std::move(notice.line)](const platform::Error&) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        });
}

}  // namespace kestrova
