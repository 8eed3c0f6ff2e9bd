#pragma once

// Start-at-login registration through the freedesktop autostart folder.
//
// The entry is $XDG_CONFIG_HOME/autostart/<name>.desktop. Nothing is cached: every call reads
// or writes that file, so a change made from outside (a settings panel removing the entry, a
// second copy of the program) is seen by the next call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/login_items.h"
#include "platform/result.h"

namespace platform::linux_backend {

// The login-item service's primitive on Linux: this program's autostart entry.
class AutostartEntry final : public LoginItems {
public:
    // `identifier` names the entry (see entry_file_name); `executable` is the absolute path the
    // entry starts, with no arguments.
    AutostartEntry(std::string identifier, std::string executable);

    // The entry that starts this program. When the program's own path cannot be resolved,
    // every call says so instead of writing a broken entry.
    static AutostartEntry for_this_program(std::string identifier);

    // The absolute path of the running program, from /proc/self/exe.
    static Result<std::string> current_executable();

    // "<identifier>.desktop", or the identifier itself when it already ends in ".desktop";
    // characters a desktop file id cannot hold become '_'.
    static std::string entry_file_name(std::string_view identifier);

    // The Exec command line that starts `executable` with no arguments, quoted by the Exec
    // rules (the key file's own string escapes come on top when it is written), or why the
    // format cannot carry that path.
    static Result<std::string> exec_command(std::string_view executable);

    // The arguments of an Exec command line (after the key file's string escapes are undone),
    // or nothing when it breaks the quoting rules. Field codes other than %% are kept as text.
    static std::optional<std::vector<std::string>> parse_exec(std::string_view command);

    // The autostart folder, resolved from the environment at each call.
    static std::string autostart_dir();
    std::string entry_path() const;

    // True when our entry exists, starts `executable` and is not switched off.
    Result<bool> is_enabled() override;
    // Writes our entry, replacing a switched-off or stale one.
    Result<> enable() override;
    // Removes our entry; succeeds when there is none.
    Result<> disable() override;

private:
    AutostartEntry(std::string identifier, Result<std::string> executable);

    std::string file_name_;
    Result<std::string> executable_;
};

}  // namespace platform::linux_backend
