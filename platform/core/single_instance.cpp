#include "core/single_instance.h"

#include <vector>

namespace platform {

namespace {

// The bus's own limit on a name's length.
constexpr std::size_t kMaxBusName = 255;
// Kernel object names fit in a path; the prefix and a scope leave room.
constexpr std::size_t kMaxMutexName = 200;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Elements of a bus name: letters, digits and '_', not starting with a digit.
// '-' is allowed there but not in object paths, and the bus's own rules
// advise against it; '_' stands in for it and for anything else.
std::vector<std::string> bus_elements(std::string_view identifier) {
    std::vector<std::string> elements;
    std::string element;
    const auto end_element = [&] {
        if (element.empty()) return;
        if (ascii_digit(element.front())) element.insert(element.begin(), '_');
        elements.push_back(std::move(element));
        element.clear();
    };
    for (const char c : identifier) {
        if (c == '.')
            end_element();
        else
            element += ascii_alpha(c) || ascii_digit(c) || c == '_' ? c : '_';
    }
    end_element();
    if (elements.empty()) elements.emplace_back("_");
    // A well-known name has at least two elements.
    if (elements.size() < 2) elements.emplace_back("instance");
    return elements;
}

std::string joined(const std::vector<std::string>& elements, char separator) {
    std::string out;
    for (const std::string& element : elements) {
        if (!out.empty()) out += separator;
        out += element;
    }
    return out;
}

// Cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    return text;
}

}  // namespace

std::string instance_bus_name(std::string_view identifier) {
    std::vector<std::string> elements = bus_elements(identifier);
    std::string name = joined(elements, '.');
    if (name.size() <= kMaxBusName) return name;
    // Too long: what fits of the leading elements, still two of them at least.
    name.resize(kMaxBusName);
    while (name.back() == '.') name.pop_back();
    if (name.find('.') == std::string::npos) {
        constexpr std::string_view kSecond = ".instance";
        name.resize(kMaxBusName - kSecond.size());
        name += kSecond;
    }
    return name;
}

std::string instance_object_path(std::string_view bus_name) {
    // Its elements are already valid path elements.
    return "/" + joined(bus_elements(bus_name), '/');
}

std::string instance_mutex_name(std::string_view identifier, std::string_view scope) {
    // A backslash would name another namespace; nothing else is special.
    std::string name;
    for (const char c : identifier) name += c == '\\' ? '_' : c;
    if (name.empty()) name = "_";
    name = cut(std::move(name), kMaxMutexName);
    if (!scope.empty()) {
        name += '.';
        for (const char c : scope) name += c == '\\' ? '_' : c;
    }
    return "Local\\" + cut(std::move(name), kMaxMutexName + 20);
}

InstanceStart instance_start(InstanceClaim claim, DataLock lock) {
    // The instance that has the bus name shows itself, which the user asked
    // for; one that runs without the bus cannot be reached, only told of.
    if (claim == InstanceClaim::Elsewhere) return InstanceStart::Leave;
    if (lock == DataLock::Taken) return InstanceStart::AlreadyRuns;
    // A lock that cannot be taken guards nothing, and keeps no one out.
    return InstanceStart::Run;
}

bool instance_leaves(std::optional<InstanceClaim> claim, DataLock lock) {
    return claim == InstanceClaim::Elsewhere || lock == DataLock::Taken;
}

std::string already_runs_message(std::string_view product_name) {
    return std::string(product_name) + " is already running in this session";
}

InstanceNames instance_names(std::string_view identifier, std::string_view scope) {
    InstanceNames names;
    names.bus_name = instance_bus_name(identifier);
    names.object_path = instance_object_path(names.bus_name);
    names.mutex_name = instance_mutex_name(identifier, scope);
    return names;
}

}  // namespace platform
