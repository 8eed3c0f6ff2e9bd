#pragma once

// What the runtime knows of each window's page between navigations, and the
// rules that depend on it: evaluations held until the first document can run
// script, the last user action (which lets the page read the clipboard for a
// moment), and whether the page's focus is on an editable element (which
// gives the page its editing keys first). UI thread only.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"

namespace platform {

class PageLife {
public:
    using Clock = std::chrono::steady_clock;

    // `windows`: the configured windows, whose own origins may read the
    // clipboard after a user action.
    explicit PageLife(const std::vector<WindowConfig>& windows);

    // A window was created: its evaluations wait for its first document.
    void window_added(std::string_view label);
    void window_removed(std::string_view label);
    // Whether `script` has to wait for the window's first document; if so,
    // it is kept, in order.
    bool hold(std::string_view label, std::string& script);
    // The window's first document (or the first after its document went
    // away) can run script: the evaluations held for it, in order. Only the
    // first call after that returns any.
    std::vector<std::string> first_document_ready(std::string_view label);
    // A new document replaced the old one: what the old one did says nothing
    // about it.
    void document_reset(std::string_view label);
    // The window's document went away with its process: evaluations wait
    // for the next one, as for the first.
    void document_gone(std::string_view label);

    // A real user action in the window's top document, of `origin`.
    void user_action(std::string_view label, std::string origin, Clock::time_point at);
    // Whether the window's top document may read the clipboard at `now`: only
    // a configured window's page on its own configured origin or on the local
    // content, shortly after a user action there.
    bool clipboard_read_allowed(std::string_view label, Clock::time_point now) const;
    // The same, for a read asked for by the document of `origin`: the action
    // must have happened in that document.
    bool paste_allowed(std::string_view label, std::string_view origin,
                       Clock::time_point now) const;

    // A frame of the window's page, named by an id the backend's own script
    // chose, says whether its focus is on an editable element now.
    void editing_focus(std::string_view label, std::string_view frame, bool editable);
    bool page_editing(std::string_view label) const;

private:
    struct UserAction {
        std::string origin;
        Clock::time_point at;
    };
    // Each configured window's own origin ("" when its address has none).
    std::map<std::string, std::string, std::less<>> own_origins_;
    // Windows whose first document is not ready yet, with the evaluations
    // waiting for it.
    std::map<std::string, std::vector<std::string>, std::less<>> held_;
    std::map<std::string, UserAction, std::less<>> last_actions_;
    // Frames whose focus is on an editable element, by window.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> editing_frames_;
};

}  // namespace platform
