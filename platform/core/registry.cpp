/*
 * Holds the one table of modules and answers lookups by scanning it. find_module, find_operation
 * and resolve_grant_name all go through modules(), so a name accepted by one is spelled the same
 * for the others. The pointers they return lead into that table.
 */
#include "core/registry.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/runtime.h"

namespace platform {

std::span<const Module> modules() {
    // Copied from the modules on the first call and kept until the program ends, so pointers to
    // its entries stay valid. A new module has to be added here, with the array's size, to be
    // found.
    static const std::array<Module, 12> kModules = {
        app_module(),     event_module(),     path_module(),    window_module(),
        webview_module(), resources_module(), menu_module(),    tray_module(),
        image_module(),   dialog_module(),    updater_module(), login_items_module(),
    };
    return kModules;
}

const Module* find_module(std::string_view name) {
    for (const Module& module : modules())
        if (module.name == name) return &module;
    return nullptr;
}

const Operation* find_operation(std::string_view name) {
    for (const Module& module : modules())
        for (const OperationGroup& group : module.groups)
            for (const Operation& op : group.operations)
                if (op.name == name) return &op;
    return nullptr;
}

std::vector<std::string_view> resolve_grant_name(std::string_view name) {
    std::vector<std::string_view> out;
    for (const Module& module : modules()) {
        for (const OperationGroup& group : module.groups) {
            // One test for both names: an operation that shares its group's name is still listed
            // once.
            for (const Operation& op : group.operations)
                if (group.name == name || op.name == name) out.push_back(op.name);
        }
    }
    return out;
}

Result<std::string> string_arg(std::string_view op, const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return make_error(ErrorCode::InvalidArguments,
                          std::string(op) + ": argument \"" + key + "\" must be a string");
    return it->get<std::string>();
}

Result<Json> list_windows(CallContext& call, const Json&) {
    return Json(call.runtime.window_labels());
}

}  // namespace platform
