/*
 * Turns the command-line options about the worker's process into settings in RunOptions. The work
 * has two phases: takeControlOption is called for each option as it is read and stores or checks
 * its value, then settleControls runs once, when mode, jobs, hosts and far end are known, to fill
 * in defaults and build the environment. Options that concern the worker are also kept as text, to
 * be handed to a far end. Values that cannot be taken end in a UsageError.
 */
#include "control_options.h"

#include "run_options.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <unistd.h>

namespace worker::run {
namespace {

using parent::Confinement;

// These values are what getopt_long returns for the long options. They start above the range of a
// character, so none can be mistaken for a short option.
enum : int {
    Confine = 512,
    BestEffort,
    CheckConfinement,
    NoNetwork,
    AllowRead,
    AllowWrite,
    MemoryLimit,
    TasksLimit,
    CpuLimit,
    FileSizeLimit,
    OpenFiles,
    Env,
    ClearEnv,
    KeepEnv,
    Chdir,
    ScriptOutput,
    MaxMessage,
};

// A count, optionally followed by K, M or G (binary multiples) when `sized`.
std::uint64_t parseCount(std::string_view text, bool sized, const char* what)
{
    std::uint64_t count = 0;
    // from_chars takes no leading blank or sign for an unsigned number, and reports overflow as an
    // error. If there are no digits, `end` stays at the start and `rest` is the whole text.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    // For "64M" the count is 64 and the rest "M", at index 1 of the units, so the shift is 20 and
    // the result 67108864. An unknown letter, lower-case ones included, stays in `rest` and is
    // refused below.
    if (sized && rest.size() == 1) {
        const std::string_view units = "KMG";
        const std::size_t unit = units.find(rest[0]);
        shift = unit == std::string_view::npos ? 0 : 10 * static_cast<int>(unit + 1);
        rest = unit == std::string_view::npos ? rest : std::string_view();
    }
    // The last test comes before the shift, which would silently drop high bits. With G the shift
    // is 30, so the largest count accepted is 17179869183.
    if (error != std::errc() || !rest.empty() || count == 0 || count > (UINT64_MAX >> shift)) {
        throw UsageError(std::string(what) + ", not '" + std::string(text) + "'");
    }
    return count << shift;
}

} // namespace

// Each entry needs a case in takeControlOption, and a line in the usage text below. getopt_long
// wants an all-zero entry at the end of its table; this one has none, so it cannot be passed on as
// it stands.
const std::vector<option> controlOptions = {
    {"confine", no_argument, nullptr, Confine},
    {"best-effort", no_argument, nullptr, BestEffort},
    {"check-confinement", no_argument, nullptr, CheckConfinement},
    {"no-network", no_argument, nullptr, NoNetwork},
    {"allow-read", required_argument, nullptr, AllowRead},
    {"allow-write", required_argument, nullptr, AllowWrite},
    {"memory-limit", required_argument, nullptr, MemoryLimit},
    {"tasks-limit", required_argument, nullptr, TasksLimit},
    {"cpu-limit", required_argument, nullptr, CpuLimit},
    {"file-size-limit", required_argument, nullptr, FileSizeLimit},
    {"open-files", required_argument, nullptr, OpenFiles},
    {"env", required_argument, nullptr, Env},
    {"clear-env", no_argument, nullptr, ClearEnv},
    {"keep-env", no_argument, nullptr, KeepEnv},
    {"chdir", required_argument, nullptr, Chdir},
    {"script-output", required_argument, nullptr, ScriptOutput},
    {"max-message", required_argument, nullptr, MaxMessage},
};

const char* const controlUsage
    = "\n"
      "The worker's process (see confinement.md in share/doc/worker):\n"
      "      --confine             every confinement layer: a new session, no capabilities, a cgroup,\n"
      "                            PID/IPC/UTS/cgroup namespaces, no network, a mount box,\n"
      "                            no_new_privs, Landlock, a seccomp allow-list, a cleared environment\n"
      "      --best-effort         start with the layers the kernel offers instead of failing\n"
      "      --check-confinement   say on standard error which layers are in force\n"
      "      --no-network          a network namespace of its own, with no way out\n"
      "      --allow-read=PATH     let a confined script read PATH (repeatable)\n"
      "      --allow-write=PATH    let it read and write PATH (repeatable)\n"
      "      --memory-limit=SIZE   memory in bytes, or with K, M or G: the cgroup's limit under\n"
      "                            --confine, else the address space\n"
      "      --tasks-limit=N       processes and threads: the cgroup's limit under --confine,\n"
      "                            else RLIMIT_NPROC\n"
      "      --cpu-limit=SECONDS   CPU time, then SIGXCPU ends the worker\n"
      "      --file-size-limit=SIZE  largest file the script may write\n"
      "      --open-files=N        open descriptors, the worker's own included\n"
      "      --env NAME=VALUE      set a variable for the worker (repeatable)\n"
      "      --clear-env           start from an empty environment\n"
      "      --keep-env            under --confine, keep worker-run's environment (and --env)\n"
      "                            rather than only PATH=/usr/bin:/bin and --env\n"
      "      --chdir=DIR           the worker's working directory\n"
      "      --script-output=stdout|stderr|null\n"
      "                            where the script's standard output goes (default: stdout;\n"
      "                            stderr in raw mode and with --jobs or --hosts)\n"
      "      --max-message=SIZE    the longest message worker-run takes from the worker, in bytes\n"
      "                            or with K, M or G; a longer one kills the worker (default:\n"
      "                            64M under any confinement, else no limit)\n";

// Records the option for the far end, then applies it. Options that hold one value are overwritten
// when given again, while paths and environment changes add up in the order given. For an option
// outside the table `options` is left untouched.
bool takeControlOption(int option, const char* value, RunOptions& options)
{
    parent::ProcessControls& controls = options.controls;
    parent::Confinement& confinement = controls.confinement;
    // A report on the layers in force is this worker-run's own.
    if (option != CheckConfinement) {
        const auto known = std::find_if(controlOptions.begin(), controlOptions.end(),
            [&](const struct option& entry) { return entry.val == option; });
        if (known != controlOptions.end()) {
            // Name and value are joined into one word, such as --memory-limit=64M, so each element
            // is a complete option whatever form the user typed.
            options.farEndControls.push_back(
                std::string("--") + known->name + (value == nullptr ? "" : std::string("=") + value));
        }
    }
    switch (option) {
    case Confine: {
        // What was given before stays.
        Confinement all = Confinement::full();
        // Without these three lines `--allow-read=/data --confine` would lose /data, while the
        // same options in the other order would keep it. Resource limits are stored outside the
        // confinement and are not affected.
        all.bestEffort = confinement.bestEffort;
        all.allowRead = std::move(confinement.allowRead);
        all.allowWrite = std::move(confinement.allowWrite);
        confinement = std::move(all);
        break;
    }
    case BestEffort:
        confinement.bestEffort = true;
        break;
    case CheckConfinement:
        options.checkConfinement = true;
        break;
    case NoNetwork:
        confinement.noNetwork = true;
        break;
    case AllowRead:
    case AllowWrite:
        // A path to allow only means something under the Landlock layer
        // (and the box, which --confine adds).
        confinement.fileSystem = true;
        (option == AllowRead ? confinement.allowRead : confinement.allowWrite).push_back(value);
        break;
    case MemoryLimit:
        controls.limits.memory = parseCount(value, true, "the memory limit must be a size in bytes, K, M or G");
        break;
    case TasksLimit:
        controls.limits.tasks = parseCount(value, false, "the tasks limit must be a positive number");
        break;
    case CpuLimit:
        controls.limits.cpuSeconds = parseCount(value, false, "the CPU limit must be a positive number of seconds");
        break;
    case FileSizeLimit:
        controls.limits.fileSize = parseCount(value, true, "the file-size limit must be a size in bytes, K, M or G");
        break;
    case OpenFiles:
        controls.limits.openFiles = parseCount(value, false, "the open-files limit must be a positive number");
        break;
    case Env:
        // settleControls relies on the '='. Without one, its find would give npos, npos + 1 wraps
        // to 0, and the empty name would match, and so erase, every variable. `NAME=` is accepted
        // and sets an empty value.
        if (std::string_view(value).find('=') == std::string_view::npos) {
            throw UsageError("--env takes NAME=VALUE, not '" + std::string(value) + "'");
        }
        options.environmentChanges.push_back(value);
        break;
    case ClearEnv:
        options.clearEnvironment = true;
        break;
    case KeepEnv:
        options.keepEnvironment = true;
        break;
    case Chdir:
        controls.workingDirectory = value;
        break;
    case MaxMessage:
        options.maxMessage = parseCount(value, true, "the largest message must be a size in bytes, K, M or G");
        break;
    case ScriptOutput: {
        // As a string_view the comparisons below look at the text; on the bare pointer they would
        // compare addresses.
        const std::string_view target = value;
        if (target == "stdout") {
            options.scriptOutput = parent::StreamTarget::inherit();
        } else if (target == "stderr") {
            options.scriptOutput = parent::StreamTarget::duplicateOf(STDERR_FILENO);
        } else if (target == "null") {
            options.scriptOutput = parent::StreamTarget::null();
        } else {
            throw UsageError("the script's output goes to stdout, stderr or null, not '" + std::string(target) + "'");
        }
        break;
    }
    default:
        return false;
    }
    return true;
}

// Has to run after the last option, since a later --raw, --jobs or --keep-env would change what is
// decided here. It also fills in the paths of the helper programs, which are found relative to the
// running one.
void settleControls(RunOptions& options)
{
    // Installed where the programs are installed, and in the build tree at
    // the same place relative to worker-run.
    const std::filesystem::path programs = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // /proc/self/exe gives the program's real place even when it was started through a symbolic
    // link or PATH. The normalising only folds the ".." parts of the text and does not look at the
    // file system.
    options.reaperBinary = (programs / WORKER_REAPER_FROM_PROGRAMS).lexically_normal();
    if (!options.farEnd) {
        options.scriptRunner = (programs / WORKER_SCRIPT_RUNNER_FROM_PROGRAMS).lexically_normal();
    }
    // In raw mode standard output carries frames, which a script's print
    // would corrupt; with jobs it carries the replies, which a print would
    // join. (On hosts, the far end's worker-run runs in raw mode.)
    const bool outputCarriesMessages = options.mode == Mode::Raw || (options.jobs > 0 && options.hosts.empty());
    // An explicit --script-output wins over the default, even where standard output carries
    // messages.
    options.controls.standardOutput = options.scriptOutput.value_or(
        outputCarriesMessages ? parent::StreamTarget::duplicateOf(STDERR_FILENO) : parent::StreamTarget::inherit());
    // At the far end standard input is the connection, a pool's messages.
    if (options.farEnd) {
        options.controls.standardInput = parent::StreamTarget::null();
    }
    options.controls.dieWithParent = true;
    parent::Confinement& confinement = options.controls.confinement;
    // Under --confine the worker gets only a fixed PATH and --env, unless
    // --keep-env; --clear-env empties even that.
    const bool cleared = confinement.clearEnvironment && !options.keepEnvironment;
    confinement.clearEnvironment = cleared;
    // With nothing to clear or change, controls.environment is left as it was and no list is
    // built.
    if (!options.clearEnvironment && !cleared && options.environmentChanges.empty()) {
        return;
    }
    std::vector<std::string> environment;
    if (cleared && !options.clearEnvironment) {
        environment.emplace_back("PATH=/usr/bin:/bin");
    }
    // Both flags sit in the loop condition, so nothing is copied when either asks for a fresh
    // start.
    for (char** variable = environ; !cleared && !options.clearEnvironment && *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    for (const std::string& change : options.environmentChanges) {
        // A variable given again replaces the one before.
        const std::string name = change.substr(0, change.find('=') + 1);
        std::erase_if(environment, [&](const std::string& variable) { return variable.starts_with(name); });
        environment.push_back(change);
    }
    options.controls.environment = environment;
}

} // namespace worker::run
