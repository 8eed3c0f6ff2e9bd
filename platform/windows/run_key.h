#pragma once

// Start-at-login registration through the per-user Run key:
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, one value named by the
// program, holding the quoted path of the program to start. Nothing is
// cached: every call reads or writes the registry, so a change made from
// outside (a settings page, a second copy of the program) is seen by the
// next call.

#include <string>
#include <string_view>

#include "core/login_items.h"
#include "platform/result.h"

namespace platform::windows_backend {

class RunKey final : public LoginItems {
public:
    // `name` names the value; `executable` is the absolute path it starts,
    // with no arguments. Both UTF-8.
    RunKey(std::string name, std::string executable);

    // The running program's path (any length), or why it cannot be had.
    static Result<std::string> current_executable();
    // What the value holds for `executable`: the path, always quoted. A file
    // name cannot hold a quote, so nothing inside needs escaping.
    static std::wstring command_line(std::wstring_view executable);
    // The program a Run value starts: its first argument as the shell splits
    // a command line, or nothing when there is none.
    static std::wstring program_of(std::wstring_view command);

    // True when the value exists and starts this program.
    Result<bool> is_enabled() override;
    // Writes the value, replacing whatever it held.
    Result<> enable() override;
    // Removes the value; succeeds when there is none.
    Result<> disable() override;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::wstring wide_name_;
    std::wstring executable_;
};

}  // namespace platform::windows_backend
