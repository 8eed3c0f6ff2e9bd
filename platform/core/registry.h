#pragma once

// Every operation page script can name, grouped into the modules that
// implement them. A module is one service or one of the shell's own groups of
// operations: it declares its operation names, its page-side object and its
// handlers. The access list names operations or whole groups; both are
// checked against this registry.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

class Runtime;

struct CallContext {
    Runtime& runtime;
    const Caller& caller;
    std::string_view operation;
};

using OperationHandler = Result<Json> (*)(CallContext& call, const Json& args);

struct Operation {
    std::string_view name;  // "<prefix>.<operation>"
    // Nothing: declared, so that it can be granted and refused, but not
    // built yet ("... is not available yet").
    OperationHandler run = nullptr;
};

// A set of operations that a grant can name as a whole.
struct OperationGroup {
    std::string_view name;
    std::vector<Operation> operations;
};

struct Module {
    std::string_view name;
    // Services exist in a page only when the program registers them
    // (Builder::service); the shell's own groups always do.
    bool service = false;
    // Page-side object, added to window.__KESTROVA__ after the base API.
    std::string_view page_script;
    std::vector<OperationGroup> groups;
};

// Every module, in the order their page objects are added.
std::span<const Module> modules();
const Module* find_module(std::string_view name);
const Operation* find_operation(std::string_view name);

// The operations a grant entry names: one operation, or every operation of
// a group. Nothing when the name is neither.
std::vector<std::string_view> resolve_grant_name(std::string_view name);

// The modules, one per file in core/services/.
const Module& app_module();
const Module& event_module();
const Module& path_module();
const Module& window_module();
const Module& webview_module();
const Module& resources_module();
const Module& menu_module();
const Module& tray_module();
const Module& image_module();
const Module& dialog_module();
const Module& updater_module();
const Module& login_items_module();

// window.list and webview.list: every window has one web view, so both name
// the windows' labels, in creation order.
Result<Json> list_windows(CallContext& call, const Json& args);

// Argument helpers for handlers; the message names the operation.
Result<std::string> string_arg(std::string_view op, const Json& args, const char* key);

}  // namespace platform
