#include <cstdio>

#include "shell/startup.h"
#include "watch/background.h"

int main() {
    // Declared first, so it outlives the application: its threads hold
    // application handles until stop().
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    if (!app) {
        std::fprintf(stderr, "%s\n", kestrova::fatal_message(app.error()).c_str());
        return 1;
    }
    // Also when the user's session ends: the system ends the process then
    // without run() returning.
    app->handle().on_loop_end([&background] { background.stop(); });
    const int code = app->run();
    background.stop();
    return code;
}
