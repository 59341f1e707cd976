/*
 * Turns the confinement layers in force into one line of text, separated by commas. Every layer
 * goes through the same helper, which drops empty text, so a layer that is absent leaves no stray
 * separator.
 */
#include <worker/process_controls.h>

namespace worker::parent {
namespace {

// Where a limit with two ways to hold it is held: `resourceLimit` names the
// one besides the cgroup.
std::string limitText(const char* limit, LimitedBy by, const char* resourceLimit)
{
    switch (by) {
    case LimitedBy::Nothing:
        break;
    case LimitedBy::Cgroup:
        return std::string(limit) + " limit in the cgroup";
    case LimitedBy::ResourceLimit:
        return std::string(limit) + " limit on " + resourceLimit;
    }
    // Empty for no limit, which the caller's list then skips.
    return {};
}

} // namespace

std::string describe(const ConfinementInForce& layers)
{
    std::string text;
    const auto add = [&text](const std::string& layer) {
        if (!layer.empty()) {
            // The separator goes before every layer but the first: "new session", then "new
            // session, user namespace".
            text += (text.empty() ? "" : ", ") + layer;
        }
    };
    const auto addIf = [&add](bool inForce, const char* layer) { add(inForce ? layer : ""); };
    addIf(layers.newSession, "new session");
    addIf(layers.userNamespace, "user namespace");
    addIf(layers.noCapabilities, "no capabilities");
    add(layers.cgroupVersion > 0 ? "cgroup v" + std::to_string(layers.cgroupVersion) : "");
    addIf(layers.namespaces, "PID/IPC/UTS/cgroup namespaces");
    addIf(layers.singleExec, "one exec");
    addIf(layers.noNetwork, "network namespace");
    addIf(layers.box, "mount box");
    addIf(layers.noNewPrivileges, "no_new_privs");
    // The rules on TCP ports came with ABI 4, so 3 reads "Landlock (ABI 3, files)" and 4 reads
    // "Landlock (ABI 4, files and TCP)".
    if (layers.landlockAbi > 0) {
        add("Landlock (ABI " + std::to_string(layers.landlockAbi)
            + (layers.landlockAbi >= 4 ? ", files and TCP)" : ", files)"));
    }
    addIf(layers.syscallFilter, "seccomp filter");
    addIf(layers.clearedEnvironment, "cleared environment");
    add(limitText("memory", layers.memoryLimit, "the address space"));
    add(limitText("tasks", layers.tasksLimit, "the user's processes (RLIMIT_NPROC)"));
    // Never empty, so that a message built around it still says something.
    return text.empty() ? "none" : text;
}

} // namespace worker::parent
