/*
 * Decides whether a failed load gets the program's own page, builds that page's HTML and paces the
 * reloads. Addresses are reduced to a lower-case origin, on which both the decision and the host
 * name rest. The HTML is joined from constant pieces and escaped text. The retry object holds
 * state but no timer: the caller reports what happens, starts a timer with the delay from shown(),
 * and reloads when a call answers true.
 */
#include "core/own_page.h"

#include <algorithm>

namespace platform {

namespace {

// Scheme, "://" and the authority, lower-cased where case means nothing.
std::string origin_of(std::string_view url) {
    const std::size_t authority = url.find("://");
    if (authority == std::string_view::npos) return {};
    const std::size_t end = url.find_first_of("/?#", authority + 3);
    std::string origin(url.substr(0, end));
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string_view reason_line(LoadFailure reason) {
    switch (reason) {
        case LoadFailure::NoNetwork: return "This computer isn't connected to a network.";
        case LoadFailure::NameNotResolved: return "The service's address could not be found.";
        case LoadFailure::Refused: return "The service refused the connection.";
        case LoadFailure::TimedOut: return "The service took too long to answer.";
        case LoadFailure::Tls:
            return "The connection isn't secure: the service's certificate could not be "
                   "verified.";
        case LoadFailure::Other:
        case LoadFailure::Interrupted: break;
    }
    return "The connection failed.";
}

// No script of its own beyond the button's reload, no outside resource: it
// has to show with no network at all. Dark like the program's window.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="color-scheme" content="dark">
<title>)";
constexpr std::string_view kPageStyle = R"(</title>
<style>
html,body{margin:0;height:100%;background:#121417;color:#e6e8eb;
font:15px/1.5 system-ui,-apple-system,"Segoe UI",Cantarell,sans-serif}
main{max-width:34em;margin:0 auto;padding:18vh 24px 0}
.product{font-size:13px;letter-spacing:.08em;text-transform:uppercase;color:#8b939c}
h1{font-size:24px;font-weight:600;margin:.4em 0 .3em}
p{margin:0 0 1.6em;color:#b8bec6}
button{font:inherit;color:#fff;background:#2f6fde;border:0;border-radius:6px;
padding:.55em 1.4em;cursor:pointer}
button:hover{background:#3b7cf0}
button:focus-visible{outline:2px solid #9cc0ff;outline-offset:2px}
.note{margin-top:1.4em;font-size:13px;color:#8b939c}
</style></head><body><main>
)";

}  // namespace

std::string host_of(std::string_view url) {
    // The path is already cut off here, so an `@` in it can't be taken for the end of a user name.
    const std::string origin = origin_of(url);
    const std::size_t authority = origin.find("://");
    if (authority == std::string::npos) return {};
    std::string host = origin.substr(authority + 3);
    // No user name or password in front of the host.
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    return host;
}

bool gets_own_page(const WindowConfig& window, const FailedLoad& load) {
    if (window.url.empty() || load.http_status != 0 || load.reason == LoadFailure::Interrupted)
        return false;
    const std::string own = origin_of(window.url);
    // Besides limiting this to web addresses, the test turns away an empty origin, which would
    // equal that of another address without "://".
    if (own.rfind("https://", 0) != 0 && own.rfind("http://", 0) != 0) return false;
    return origin_of(load.url) == own;
}

std::string own_page_html(std::string_view product, std::string_view host, LoadFailure reason) {
    // Escaped once, here; the headline built from it must not be escaped again.
    const std::string name = escape_html(product);
    const std::string headline = name + " can't reach " + escape_html(host);
    std::string page(kPageHead);
    page += headline;
    page += kPageStyle;
    page += "<div class=\"product\">" + name + "</div>\n";
    page += "<h1>" + headline + "</h1>\n";
    page += "<p>" + escape_html(reason_line(reason)) + "</p>\n";
    page +=
        "<button id=\"retry\" type=\"button\" autofocus "
        "onclick=\"location.reload()\">Try again</button>\n";
    page +=
        "<div class=\"note\">" + name + " tries again by itself while this window is open.</div>\n";
    page += "</main></body></html>\n";
    return page;
}

std::string stopped_page_html(std::string_view product, std::string_view reason) {
    const std::string name = escape_html(product);
    const std::string headline = name + "'s page stopped working";
    std::string page(kPageHead);
    page += headline;
    page += kPageStyle;
    page += "<div class=\"product\">" + name + "</div>\n";
    page += "<h1>" + headline + "</h1>\n";
    std::string line = "The page went away several times in a row: " + std::string(reason) + ".";
    page += "<p>" + escape_html(line) + "</p>\n";
    page +=
        "<button id=\"retry\" type=\"button\" autofocus "
        "onclick=\"location.reload()\">Reload</button>\n";
    page += "</main></body></html>\n";
    return page;
}

// Read generation() after this call, not before: the step made here outdates earlier timers, and
// due() ignores a timer carrying an old number.
std::chrono::milliseconds OwnPageRetry::shown() {
    active_ = true;
    manual_ = false;
    waiting_for_show_ = false;
    ++generation_;
    // With the defaults the delays run 2, 4, 8, 16, 32, then 60 seconds. The inner max keeps a
    // first delay above the ceiling from being shortened on the second round.
    next_ = next_.count() == 0 ? first_ : std::min(next_ * 2, std::max(first_, kMaxDelay));
    return next_;
}

// Leaves `active_` and `next_` alone, so if the reload fails too, the following shown() goes on
// doubling. Returns true for callers to pass on as their own answer.
bool OwnPageRetry::reload() {
    // Until the reload's outcome is known no timer of ours is pending.
    ++generation_;
    waiting_for_show_ = false;
    return true;
}

bool OwnPageRetry::due(unsigned generation, bool visible) {
    if (!active_ || manual_ || generation != generation_) return false;
    if (visible) return reload();
    waiting_for_show_ = true;
    return false;
}

// The order matters: reload() runs only when the tests before it hold, and it clears the flag, so
// a second showing answers false.
bool OwnPageRetry::window_shown() { return active_ && !manual_ && waiting_for_show_ && reload(); }

bool OwnPageRetry::network_back(bool visible) {
    if (!active_ || manual_) return false;
    next_ = {};
    if (visible) return reload();
    // A pending timer stays valid here; whichever reloads first, it or window_shown(), rules out
    // the other.
    waiting_for_show_ = true;
    return false;
}

void OwnPageRetry::stopped() {
    active_ = true;
    // Holds until shown() clears it; due(), window_shown() and network_back() answer false
    // meanwhile.
    manual_ = true;
    waiting_for_show_ = false;
    next_ = {};
    ++generation_;
}

// `manual_` may stay set: while `active_` is false it changes no answer, and shown() or stopped()
// sets it anew.
void OwnPageRetry::left() {
    active_ = false;
    waiting_for_show_ = false;
    next_ = {};
    ++generation_;
}

}  // namespace platform
