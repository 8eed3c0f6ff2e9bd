/*
 * Turns start-at-login on, off or into a yes/no answer by writing, deleting or reading one desktop
 * entry file. The file name and the program path are fixed at construction; the folder is worked
 * out from the environment on each call. Enabling quotes the path into an Exec line, and the query
 * parses that line back and compares it with the path, so the quoting and parsing rules must stay
 * inverse to each other. A program path that could not be resolved is kept as an error, which the
 * query and both changes return before they touch the disk.
 */
#include "linux/autostart_entry.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "linux/glib_handles.h"

namespace platform::linux_backend {
namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr std::string_view kSuffix = ".desktop";

// For messages only: a path with control characters must not break the line it is shown on.
std::string printable(std::string_view text) {
    // The view need not end in a null byte, so it is copied into a string for GLib. Bytes outside
    // ASCII come out as octal escapes too, which keeps a path that is not valid UTF-8 printable.
    GText escaped(g_strescape(std::string(text).c_str(), nullptr));
    return escaped.get();
}

}  // namespace

// The path is not checked here: a relative or unsuitable one is accepted and refused by
// exec_command when enable() runs.
AutostartEntry::AutostartEntry(std::string identifier, std::string executable)
    : AutostartEntry(std::move(identifier), Result<std::string>(std::move(executable))) {}

AutostartEntry::AutostartEntry(std::string identifier, Result<std::string> executable)
    : file_name_(entry_file_name(identifier)), executable_(std::move(executable)) {}

AutostartEntry AutostartEntry::for_this_program(std::string identifier) {
    return AutostartEntry(std::move(identifier), current_executable());
}

Result<std::string> AutostartEntry::current_executable() {
    // readlink neither adds a terminator nor reports truncation. A result that fills the buffer
    // may have been cut, so it is read again with twice the room (256, 512, 1024 and so on) until
    // at least one byte is left over.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return make_error(
                ErrorCode::Io,
                std::string("cannot resolve this program's path from /proc/self/exe: ") +
                    std::strerror(errno));
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // A program replaced on disk while running (an update) reads back as "<path> (deleted)";
    // the path itself then names the new copy, which is what should start at the next login.
    constexpr std::string_view kDeleted = " (deleted)";
    // The marker is cut off only when no file has the full name, so a program really called "app
    // (deleted)" keeps its path. Otherwise "/opt/app (deleted)" becomes "/opt/app", provided an
    // executable is there now; failing that, the text is returned as it was read.
    if (buffer.size() > kDeleted.size() && buffer.ends_with(kDeleted) &&
        access(buffer.c_str(), F_OK) != 0) {
        std::string original = buffer.substr(0, buffer.size() - kDeleted.size());
        if (access(original.c_str(), X_OK) == 0) return original;
    }
    return buffer;
}

std::string AutostartEntry::entry_file_name(std::string_view identifier) {
    std::string name;
    for (const char c : identifier) {
        // Judged byte by byte and independent of the locale: "my app" gives "my_app", and a letter
        // that takes two bytes in UTF-8 gives two underscores. A slash is replaced as well, so the
        // name cannot lead out of the autostart folder.
        const bool allowed = g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-';
        name += allowed ? c : '_';
    }
    // Avoids a hidden file and an empty name: "" ends up as "_.desktop", and so does ".desktop".
    if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) name += kSuffix;
    return name;
}

Result<std::string> AutostartEntry::exec_command(std::string_view executable) {
    if (executable.empty() || executable.front() != '/') {
        return make_error(ErrorCode::InvalidArguments,
                          "the program path \"" + printable(executable) + "\" is not absolute");
    }
    if (!g_utf8_validate(executable.data(), static_cast<gssize>(executable.size()), nullptr)) {
        return make_error(ErrorCode::InvalidArguments,
                          "the program path \"" + printable(executable) +
                              "\" is not valid UTF-8, which a desktop entry cannot hold");
    }
    for (const char c : executable) {
        // Plain char may be signed; without the cast the bytes of a non-ASCII letter would be
        // negative, fall below 0x20 and be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            return make_error(ErrorCode::InvalidArguments,
                              "the program path \"" + printable(executable) +
                                  "\" contains a line break, which a desktop entry cannot hold");
        }
        if (u < 0x20 || u == 0x7f) {
            return make_error(
                ErrorCode::InvalidArguments,
                "the program path \"" + printable(executable) +
                    "\" contains a control character, which a desktop entry cannot hold");
        }
        if (c == '%') {
            // Written as %% the entry is valid, but GLib-based session managers look for the
            // program under the unexpanded name and never start it.
            return make_error(
                ErrorCode::InvalidArguments,
                "the program path \"" + printable(executable) +
                    "\" contains '%', which autostart launchers cannot start reliably");
        }
    }
    // Always quoted: then no character outside the four escaped ones has a meaning.
    std::string command = "\"";
    // For example, /opt/a$b becomes "/opt/a\$b", quotes included. The key file writer then doubles
    // that backslash on disk, and reading the value undoes it before parse_exec sees it.
    for (const char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
        command += c;
    }
    command += '"';
    return command;
}

// An empty or all-space command yields an empty list, not a failure. Only the space separates
// arguments; a tab stays part of its word.
std::optional<std::vector<std::string>> AutostartEntry::parse_exec(std::string_view command) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < command.size()) {
        if (command[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (command[i] == '"') {
            ++i;
            bool closed = false;
            while (i < command.size()) {
                const char c = command[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == command.size()) return std::nullopt;
                    const char next = command[i++];
                    // Inside quotes a backslash may stand only before the four characters that
                    // exec_command escapes; before anything else the whole command is rejected.
                    if (next != '"' && next != '`' && next != '$' && next != '\\') {
                        return std::nullopt;
                    }
                    arg += next;
                } else {
                    arg += c;
                }
            }
            if (!closed) return std::nullopt;
            // A closing quote must end the argument, so "a"b is rejected instead of being joined
            // into ab. An empty pair of quotes still counts as one empty argument.
            if (i < command.size() && command[i] != ' ') return std::nullopt;
        } else {
            while (i < command.size() && command[i] != ' ') {
                const char c = command[i++];
                if (c == '"') return std::nullopt;
                arg += c;
            }
        }
        // Field codes are expanded after the quotes are removed; only %% has a fixed meaning.
        std::string expanded;
        // Copies the first percent sign of a pair and skips the second: 100%% becomes 100%, while
        // %u passes through unchanged.
        for (size_t k = 0; k < arg.size(); ++k) {
            expanded += arg[k];
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
        }
        args.push_back(std::move(expanded));
    }
    return args;
}

std::string AutostartEntry::autostart_dir() {
    const char* config = g_getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative value is ignored, as the XDG base directory rules require, and the .config folder
    // in the home directory is used instead.
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = g_getenv("HOME");
        base =
            std::string(home != nullptr && home[0] == '/' ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/autostart";
}

std::string AutostartEntry::entry_path() const { return autostart_dir() + "/" + file_name_; }

Result<bool> AutostartEntry::is_enabled() {
    if (!executable_) return executable_.error();
    const std::string path = entry_path();
    GKeyFileRef file(g_key_file_new());
    GErrorPtr error;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, error.out())) {
        if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return false;
        if (error.get()->domain == G_FILE_ERROR) {
            return make_error(ErrorCode::Io,
                              "cannot read the autostart entry " + path + ": " + message_of(error));
        }
        // Not a key file at all: it starts nothing, and enable() will replace it.
        return false;
    }
    GText exec(g_key_file_get_string(file.get(), kGroup, "Exec", nullptr));
    if (!exec) return false;
    const auto args = parse_exec(exec.get());
    // Exactly one argument is accepted, so an entry that starts the same program with an option,
    // or starts a copy at another path, counts as not enabled.
    if (!args || args->size() != 1 || args->front() != *executable_) return false;

    // A missing or unreadable boolean sets the error and returns false. Checking the error
    // separates that from a real value: without either key the entry counts as switched on, and
    // only Hidden=true or X-GNOME-Autostart-enabled=false turns it off.
    const bool hidden = g_key_file_get_boolean(file.get(), kGroup, "Hidden", error.out());
    if (error.get() == nullptr && hidden) return false;
    const bool gnome_enabled =
        g_key_file_get_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", error.out());
    if (error.get() == nullptr && !gnome_enabled) return false;
    return true;
}

Result<> AutostartEntry::enable() {
    if (!executable_) return executable_.error();
    const std::string dir = autostart_dir();
    const std::string path = dir + "/" + file_name_;
    // Built before the folder is created, so a path the format cannot carry leaves nothing behind
    // on disk. The caller gets the code Io in that case too, with the specific reason in the
    // message.
    auto command = exec_command(*executable_);
    if (!command) {
        return make_error(ErrorCode::Io, "cannot write the autostart entry " + path + ": " +
                                             command.error().message);
    }
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        return make_error(ErrorCode::Io, "cannot create the folder " + dir +
                                             " for the autostart entry " + path + ": " +
                                             std::strerror(errno));
    }

    // Starts from an empty key file and does not load the old entry, so a Hidden=true left there
    // is dropped and cannot keep the new entry off.
    GKeyFileRef file(g_key_file_new());
    GText name(g_path_get_basename(executable_->c_str()));
    g_key_file_set_string(file.get(), kGroup, "Type", "Application");
    g_key_file_set_string(file.get(), kGroup, "Name", name.get());
    g_key_file_set_string(file.get(), kGroup, "Exec", command->c_str());
    g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    GText data(g_key_file_to_data(file.get(), &length, nullptr));

    // Written beside the entry and renamed over it: a login never sees half an entry.
    GErrorPtr error;
    if (!g_file_set_contents_full(path.c_str(), data.get(), static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out())) {
        return make_error(ErrorCode::Io,
                          "cannot write the autostart entry " + path + ": " + message_of(error));
    }
    return {};
}

Result<> AutostartEntry::disable() {
    if (!executable_) return executable_.error();
    const std::string path = entry_path();
    // An entry that is already gone is the wanted result, so ENOENT counts as success and repeated
    // calls are harmless.
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT) {
        return make_error(ErrorCode::Io, "cannot remove the autostart entry " + path + ": " +
                                             std::strerror(errno));
    }
    return {};
}

}  // namespace platform::linux_backend
