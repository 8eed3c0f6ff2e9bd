#include "core/page_fault.h"

#include <algorithm>

namespace platform {

std::string_view page_fault_reason(PageFault fault) {
    switch (fault) {
        case PageFault::Crashed: return "its process crashed";
        case PageFault::OutOfMemory: return "its process ran out of memory";
        case PageFault::EngineGone: return "the web view's engine ended";
        case PageFault::Unresponsive: return "it stopped responding";
    }
    return "its process ended";
}

std::string gone_page_refusal(PageFault fault) {
    return "the page went away before the call was answered: " +
           std::string(page_fault_reason(fault));
}

PageFaultPolicy::Action PageFaultPolicy::report(PageFault fault, Clock::time_point now) {
    if (fault != PageFault::Unresponsive) {
        hang_started_.reset();
        return ended(now);
    }
    // The engine says so again and again while the hang lasts; a report
    // after a long silence is a hang of its own.
    if (!hang_started_ || now - last_hang_report_ >= 3 * unresponsive_limit_) hang_started_ = now;
    last_hang_report_ = now;
    if (now - *hang_started_ < unresponsive_limit_) return Action::Wait;
    hang_started_.reset();
    return ended(now);
}

PageFaultPolicy::Action PageFaultPolicy::ended(Clock::time_point now) {
    // Only ends within the last kCrashWindow count.
    const auto recent = std::remove_if(
        ends_, ends_ + count_, [now](Clock::time_point at) { return now - at >= kCrashWindow; });
    count_ = static_cast<int>(recent - ends_);
    ends_[count_++] = now;
    if (count_ < kCrashesBeforeGivingUp) return Action::Restart;
    count_ = 0;
    return Action::GiveUp;
}

}  // namespace platform
