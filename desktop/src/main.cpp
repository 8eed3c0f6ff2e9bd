#include <cstdio>

#include "shell/startup.h"

int main() {
    auto app = kestrova::build_app();
    if (!app) {
        std::fprintf(stderr, "%s\n", kestrova::fatal_message(app.error()).c_str());
        return 1;
    }
    app->run();
}
