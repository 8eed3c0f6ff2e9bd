#pragma once

// The program's own page, shown in a window in place of its home page when
// the service cannot be reached, and the rules around it: which failed loads
// get it, what it says, and when the window tries again by itself. Pure:
// nothing here needs a runtime, a window or a clock of its own.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/config.h"

namespace platform {

// Why a top-level load failed, as far as the user can act on it.
enum class LoadFailure {
    NoNetwork,        // no route: the computer is offline
    NameNotResolved,  // the host name could not be looked up
    Refused,          // nobody answers on the service's port
    TimedOut,
    Tls,          // the connection could not be made secure (a certificate error)
    Other,        // some other network failure
    Interrupted,  // cancelled, replaced by another navigation, or stopped by a policy
};

struct FailedLoad {
    std::string url;  // the address whose load failed
    LoadFailure reason = LoadFailure::Other;
    // The response's status when the failure is the server's answer (an
    // engine that fails loads on HTTP errors); 0 for none.
    int http_status = 0;
};

// Whether `load`, a failed top-level load in `window`, gets the program's
// own page: only a window opened on a remote address, only for a page of
// that address's origin, and only a failure of the connection itself. An
// HTTP error is the service's own page; an interrupted load was the user's
// (or another navigation's) doing.
bool gets_own_page(const WindowConfig& window, const FailedLoad& load);

// The page's HTML: the product's name, the host it cannot reach and the
// reason in one line, and a button that reloads the page (which, shown in
// place of the failed load, is the failed address).
std::string own_page_html(std::string_view product, std::string_view host, LoadFailure reason);

// The page shown in place of a page that keeps failing (its process ended
// too often): the product's name, `reason` in words ("its process crashed"),
// and a button that loads the page again. Tried again only when asked.
std::string stopped_page_html(std::string_view product, std::string_view reason);

// The host (with its port, if any) of an absolute address; empty for none.
std::string host_of(std::string_view url);

// When a window showing the own page tries again by itself: after a first
// delay, doubling up to a ceiling, and at once when the network comes back;
// only while the window is visible. A retry that comes due while it is hidden
// waits for it to be shown. The caller runs the timers: each delay comes with
// a generation, and a timer of an older one does nothing.
class OwnPageRetry {
public:
    static constexpr std::chrono::milliseconds kFirstDelay{2000};
    static constexpr std::chrono::milliseconds kMaxDelay{60000};

    explicit OwnPageRetry(std::chrono::milliseconds first = kFirstDelay) : first_(first) {}

    // The own page was shown (again, after a retry failed): how long until
    // the next attempt, for a timer of generation().
    std::chrono::milliseconds shown();
    // A timer of `generation` came due: whether to reload now.
    bool due(unsigned generation, bool visible);
    // The window was shown: whether to reload now (a retry was waiting).
    bool window_shown();
    // The system reports the network back: whether to reload now. The back-off
    // starts over: what failed before says little about now.
    bool network_back(bool visible);
    // A page other than the own page replaced it: nothing more to retry.
    void left();
    // Shown for a page that stopped working: no timer, no network report and
    // no showing of the window tries again, only the user.
    void stopped();

    bool active() const { return active_; }
    unsigned generation() const { return generation_; }

private:
    bool reload();

    std::chrono::milliseconds first_;
    std::chrono::milliseconds next_{};
    bool active_ = false;
    bool waiting_for_show_ = false;
    bool manual_ = false;
    unsigned generation_ = 0;
};

}  // namespace platform
