#pragma once

// When a window's page goes away with the engine process behind it (a crash,
// an out-of-memory kill, an engine that ended) or stops answering, and what
// the window does about it: load the page again by itself, unless it keeps
// failing, in which case the program's own page says so and waits for the
// user. Pure: the caller brings the clock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a backend saw happen to a window's top document.
enum class PageFault {
    Crashed,       // its process ended abnormally (a crash, a kill)
    OutOfMemory,   // the engine ended its process for using too much memory
    EngineGone,    // the engine closed the whole web view; it has to be made again
    Unresponsive,  // its process stopped answering; reported again while it stays so
};

struct PageFaultReport {
    PageFault fault = PageFault::Crashed;
    std::string url;  // the address the window showed
};

// What the window's page went through, in words for the page and the user
// ("its process crashed").
std::string_view page_fault_reason(PageFault fault);

// The message a bridge call of the gone document is refused with.
std::string gone_page_refusal(PageFault fault);

class PageFaultPolicy {
public:
    using Clock = std::chrono::steady_clock;

    // So many ends of the page's process within kCrashWindow and the window
    // stops loading it by itself.
    static constexpr int kCrashesBeforeGivingUp = 3;
    static constexpr std::chrono::seconds kCrashWindow{60};
    // How long the page may stay unresponsive, counted from the first report,
    // before it is loaded again.
    static constexpr std::chrono::milliseconds kUnresponsiveLimit{10000};

    explicit PageFaultPolicy(std::chrono::milliseconds unresponsive_limit = kUnresponsiveLimit)
        : unresponsive_limit_(unresponsive_limit) {}

    enum class Action {
        Wait,     // nothing yet
        Restart,  // load the page again
        GiveUp,   // show the own page and wait for the user
    };

    // A report of `fault` at `now`.
    Action report(PageFault fault, Clock::time_point now);
    // A new top-level document committed: a hang is over.
    void document_committed() { hang_started_.reset(); }

private:
    Action ended(Clock::time_point now);

    std::chrono::milliseconds unresponsive_limit_;
    Clock::time_point ends_[kCrashesBeforeGivingUp]{};
    int count_ = 0;  // entries of ends_ in use, oldest first
    std::optional<Clock::time_point> hang_started_;
    Clock::time_point last_hang_report_{};
};

}  // namespace platform
