// Native resources that page script holds by id (images, menus, tray icons).

#include "core/registry.h"

namespace platform {

namespace {

Result<Json> close(CallContext&, const Json& args) {
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_integer())
        return make_error(ErrorCode::InvalidArguments,
                          "resources.close: argument \"rid\" must be an integer");
    // The page holds no native resources yet, so every id is unknown.
    return make_error(ErrorCode::NotFound,
                      "resource id " + std::to_string(rid->get<std::int64_t>()) + " not found");
}

}  // namespace

const Module& resources_module() {
    static const Module kModule{
        "resources", false, {}, {{"resources", {{"resources.close", close}}}}};
    return kModule;
}

}  // namespace platform
