#include <worker/process_controls.h>

namespace worker::parent {

std::string describe(const ConfinementInForce& layers)
{
    std::string text;
    const auto add = [&text](const std::string& layer) { text += (text.empty() ? "" : ", ") + layer; };
    if (layers.noNewPrivileges) {
        add("no_new_privs");
    }
    if (layers.syscallFilter) {
        add("seccomp filter");
    }
    if (layers.landlockAbi > 0) {
        add("Landlock (ABI " + std::to_string(layers.landlockAbi)
            + (layers.landlockAbi >= 4 ? ", files and TCP)" : ", files)"));
    }
    if (layers.noNetwork) {
        add("network namespace");
    }
    return text.empty() ? "none" : text;
}

} // namespace worker::parent
