// Prints the scripts the page lane hands a web view for a run of page
// messages, as a JSON array of strings: the page tests run them in a real
// engine, on pages of the target origin and of others.
//
//   delivery_scripts TARGET_ORIGIN < messages (one JSON value a line)

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/page_lane.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: delivery_scripts TARGET_ORIGIN < messages\n";
        return 2;
    }
    std::vector<std::string> texts;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) texts.push_back(line);

    std::vector<std::string> scripts;
    platform::PageLane* lane_ref = nullptr;
    platform::PageLane lane(
        std::this_thread::get_id(), [] {},
        [&](std::string_view, const std::string& script, std::size_t messages) {
            scripts.push_back(script);
            lane_ref->answered(messages);
            return platform::Result<>{};
        });
    lane_ref = &lane;
    lane.post_texts("main", std::move(texts), argv[1], "");
    while (lane.flush(std::chrono::seconds(1)) != platform::HandOver::Drained::Empty) {
    }
    std::cout << platform::Json(scripts).dump() << "\n";
    return 0;
}
