#include "run_options.h"

#include "control_options.h"
#include "hosts_file.h"
#include "task_room.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <getopt.h>

namespace worker::run {

const char* const usage = "usage: worker-run [options] SCRIPT\n"
                          "Runs SCRIPT under the worker: each line of standard input becomes a message\n"
                          "to the script, and each message back is printed as a line.\n"
                          "\n"
                          "  -r, --raw             standard input and output carry frames instead of lines\n"
                          "  -t, --timeout=MS      kill the worker if it has not ended after MS milliseconds\n"
                          "                        (with --jobs: if it has not answered a request after MS)\n"
                          "      --grace=MS        kill the worker MS milliseconds after standard input ends\n"
                          "                        or standard output breaks\n"
                          "      --far-end         the far end of ssh or srun, for a parent program: frames\n"
                          "                        as with --raw, and nothing added to standard error; the\n"
                          "                        worker is killed --grace after the connection ends\n"
                          "      --heartbeat=MS    with --far-end: a beat to the parent after MS of silence,\n"
                          "                        and the connection taken for ended after 5 silent periods\n"
                          "  -j, --jobs=N          each message is a request, answered by one of N workers;\n"
                          "                        the replies are printed in input order\n"
                          "      --unordered       with --jobs, print each reply as it comes\n"
                          "      --halt=N          with --jobs, stop after N failed requests\n"
                          "      --pipeline=K      with --jobs, write up to K requests to a worker ahead of\n"
                          "                        its reply (default: 32, 64 with --hosts, 1 when confined)\n"
                          "      --safe-to-retry   with --jobs, requests may run twice: one a worker may have\n"
                          "                        read before it ended, or its connection died, goes to\n"
                          "                        another worker rather than failing\n"
                          "      --failed-reply=TEXT\n"
                          "                        with --jobs, print TEXT (empty: an empty line) in place of a\n"
                          "                        failed request's reply, so that replies stay aligned with\n"
                          "                        the input\n"
                          "      --progress        with --jobs, keep a status line on standard error (done,\n"
                          "                        failed, rate, time; the total and an ETA for a file), as it\n"
                          "                        is when standard error is a terminal\n"
                          "      --no-progress     no status line\n"
                          "      --joblog=FILE     with --jobs, append a tab-separated line to FILE for each\n"
                          "                        request once its reply is out: number, input line, start,\n"
                          "                        run time, worker pid, host, result, reason\n"
                          "      --resume          with --joblog, skip the input lines the log says were\n"
                          "                        answered\n"
                          "  -0, --null            records end with a NUL byte instead of a newline, both ways\n"
                          "      --hosts=FILE      like --jobs, with the workers on the hosts FILE names, a\n"
                          "                        line each: a worker count, 'shell' or 'direct' (how the\n"
                          "                        launcher hands on the command; by default 'shell' for\n"
                          "                        ssh) and the launcher's words, as in\n"
                          "                        '4 ssh -o BatchMode=yes build7'; SCRIPT is a path there,\n"
                          "                        and so are the paths of the worker's process options,\n"
                          "                        which the remote worker-run applies\n"
                          "      --connect-timeout=MS\n"
                          "                        with --hosts: a remote worker not up within MS (default\n"
                          "                        10000) failed to start, and its host waits\n"
                          "      --remote-worker-run=PATH\n"
                          "                        the worker-run the hosts run (default: worker-run on PATH)\n"
                          "      --nonblock-read   make the end the worker reads from non-blocking\n"
                          "      --nonblock-write  make the end the worker writes to non-blocking\n"
                          "  -w, --worker=PATH     the worker to run (default: the worker beside worker-run)\n"
                          "  -h, --help            show this help\n"
                          "      --version         show worker-run's version\n";

// WORKER_VERSION has to be a string literal, since the compiler joins it to its neighbours.
const char* const versionLine = "worker-run " WORKER_VERSION "\n";

std::string fullUsage()
{
    return std::string(usage) + controlUsage;
}

namespace {

// A whole positive decimal number; otherwise `rule`, with the text, is the
// usage error.
long long parsePositive(std::string_view text, const char* rule)
{
    long long count = 0;
    // from_chars skips no spaces, takes no plus sign and stops at the first character that is no
    // digit. So "250ms" leaves `end` at the 'm' and is refused, "+5" and a number too large for
    // long long set `error`, and "-5" parses but fails the test on `count`.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count <= 0) {
        throw UsageError(std::string(rule) + ", not '" + std::string(text) + "'");
    }
    return count;
}

// A period in milliseconds; `what` names it in the error ("the grace period").
std::chrono::milliseconds parseMilliseconds(std::string_view text, const std::string& what)
{
    // The joined string is a temporary that lives until this whole expression ends, so the pointer
    // from c_str() holds while parsePositive runs and words its error.
    return std::chrono::milliseconds(
        parsePositive(text, (what + " must be a positive number of milliseconds").c_str()));
}

// Follows the kernel's link to the running executable, so the answer depends neither on the
// working directory nor on PATH or argv[0]. If the link cannot be read, read_symlink throws
// std::filesystem::filesystem_error, which is not a UsageError.
std::string workerBesideThisProgram()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "worker").string();
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// make `from` into `to`.
std::size_t editDistance(std::string_view from, std::string_view to)
{
    // d[i][j] is the number of edits that make the first i characters of `from` into the first j
    // of `to`. The extra row and column stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(from.size() + 1, std::vector<std::size_t>(to.size() + 1));
    for (std::size_t i = 0; i <= from.size(); ++i) {
        for (std::size_t j = 0; j <= to.size(); ++j) {
            if (i == 0 || j == 0) {
                // One of the two prefixes is empty, so the other's length is the cost: all
                // insertions or all deletions.
                d[i][j] = i + j;
                continue;
            }
            // The three ways here are a deletion, an insertion and a substitution; the comparison
            // adds 0 when the characters are equal and 1 when they differ.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (from[i - 1] != to[j - 1])});
            // Two neighbours swapped cost one edit instead of two substitutions: for "--confnie"
            // and "--confine", d[8][8] becomes d[6][6] + 1 = 1. Both indices must be above 1, or
            // the look two back would leave the table.
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[from.size()][to.size()];
}

// The known long option nearest `given` ("--confnie" gives "--confine"),
// if one is within two edits.
std::string nearestOption(std::string_view given, const std::vector<option>& known)
{
    // Drops a value, so that "--tiemout=50" is compared as "--tiemout"; without '=' find returns
    // npos and substr keeps the whole text.
    given = given.substr(0, given.find('='));
    std::string nearest;
    // One more than the two edits allowed, because a candidate must come in below `best`. On a tie
    // the option that stands first in the table is kept.
    std::size_t best = 3;
    for (const option& candidate : known) {
        // The table ends with the null entry getopt_long needs, and a string must not be built
        // from a null name.
        if (candidate.name == nullptr) {
            continue;
        }
        const std::string name = std::string("--") + candidate.name;
        if (const std::size_t distance = editDistance(given, name); distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

// What is wrong with the option getopt has just refused. getopt refuses
// "--raw=1" too, naming it by its short option (or a number) in optopt, and
// leaves optopt 0 for a long option it does not know.
std::string refusedOption(char* argv[], const std::vector<option>& known)
{
    // After refusing a long option getopt has already moved optind past it, so the word is the one
    // before.
    const std::string_view given = argv[optind - 1];
    const std::size_t equals = given.find('=');
    if (given.starts_with("--") && equals != std::string_view::npos && optopt != 0) {
        return "option " + std::string(given.substr(0, equals)) + " takes no value";
    }
    if (optopt != 0) {
        // The braces make a string of two characters, '-' and the letter; parentheses would choose
        // the constructor that takes a count and a character.
        return "unknown option " + std::string{'-', static_cast<char>(optopt)};
    }
    const std::string nearest = given.starts_with("--") ? nearestOption(given, known) : std::string();
    return "unknown option " + std::string(given) + (nearest.empty() ? "" : "; did you mean " + nearest + "?");
}

// Each worker is a process and a thread of the pool here (a remote one's
// launcher, and a thread watching its standard error), and a local one's
// reaper under the namespaces layer.
void refuseMoreWorkersThanTheMachineHas(const RunOptions& options)
{
    const bool reaped = options.hosts.empty() && options.controls.confinement.namespaces;
    // A local worker counts 2, or 3 with the namespaces layer's reaper; a remote one counts 3
    // whatever the confinement, since its reaper does not run on this machine.
    const std::size_t each = 2 + (options.hosts.empty() ? 0 : 1) + (reaped ? 1 : 0);
    const TaskRoom room = taskRoom();
    // Dividing the room, rather than multiplying the jobs, cannot overflow for a huge --jobs. With
    // room for 100 and 3 for each worker, 33 workers pass and 34 are refused.
    if (options.jobs > room.tasks / each) {
        throw UsageError(std::to_string(options.jobs) + " workers are more than this machine can start: each takes "
            + std::to_string(each) + " processes or threads here, and it has room for " + std::to_string(room.tasks)
            + " more " + room.bound);
    }
}

} // namespace

RunOptions parseRunOptions(int argc, char* argv[])
{
    enum : int {
        NonBlockRead = 256,
        NonBlockWrite,
        Grace,
        FarEnd,
        Unordered,
        Hosts,
        RemoteWorkerRun,
        Halt,
        Pipeline,
        SafeToRetry,
        FailedReply,
        Version,
        Progress,
        NoProgress,
        JobLogFile,
        Resume,
        Heartbeat,
        ConnectTimeout,
    };
    std::vector<option> longOptions = {
        {"raw", no_argument, nullptr, 'r'},
        {"timeout", required_argument, nullptr, 't'},
        {"grace", required_argument, nullptr, Grace},
        {"far-end", no_argument, nullptr, FarEnd},
        {"heartbeat", required_argument, nullptr, Heartbeat},
        {"nonblock-read", no_argument, nullptr, NonBlockRead},
        {"nonblock-write", no_argument, nullptr, NonBlockWrite},
        {"worker", required_argument, nullptr, 'w'},
        {"jobs", required_argument, nullptr, 'j'},
        {"unordered", no_argument, nullptr, Unordered},
        {"halt", required_argument, nullptr, Halt},
        {"pipeline", required_argument, nullptr, Pipeline},
        {"safe-to-retry", no_argument, nullptr, SafeToRetry},
        {"failed-reply", required_argument, nullptr, FailedReply},
        {"progress", no_argument, nullptr, Progress},
        {"no-progress", no_argument, nullptr, NoProgress},
        {"joblog", required_argument, nullptr, JobLogFile},
        {"resume", no_argument, nullptr, Resume},
        {"null", no_argument, nullptr, '0'},
        {"hosts", required_argument, nullptr, Hosts},
        {"remote-worker-run", required_argument, nullptr, RemoteWorkerRun},
        {"connect-timeout", required_argument, nullptr, ConnectTimeout},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, Version},
    };
    longOptions.insert(longOptions.end(), controlOptions.begin(), controlOptions.end());
    longOptions.push_back({nullptr, 0, nullptr, 0});

    RunOptions options;
    std::optional<std::string> hostsFile;
    bool remoteWorkerRunGiven = false;
    bool connectTimeoutGiven = false;
    opterr = 0; // the errors are ours to word
    optind = 0; // and a parse begins afresh
    int option;
    // "+": options end at the script; ":": a missing value is told apart.
    while ((option = getopt_long(argc, argv, "+:rt:w:j:h0", longOptions.data(), nullptr)) != -1) {
        switch (option) {
        case 'r':
            options.mode = Mode::Raw;
            break;
        case 't':
            options.timeout = parseMilliseconds(optarg, "the time-out");
            break;
        case Grace:
            options.grace = parseMilliseconds(optarg, "the grace period");
            break;
        case FarEnd:
            options.farEnd = true;
            break;
        case Heartbeat:
            options.heartbeat = parseMilliseconds(optarg, "the heartbeat period");
            break;
        case ConnectTimeout:
            options.connectTimeout = parseMilliseconds(optarg, "the connect time-out");
            connectTimeoutGiven = true;
            break;
        case NonBlockRead:
            options.nonBlockingInbound = true;
            break;
        case NonBlockWrite:
            options.nonBlockingOutbound = true;
            break;
        case 'w':
            options.workerBinary = optarg;
            break;
        case 'j':
            options.jobs
                = static_cast<std::size_t>(parsePositive(optarg, "the number of jobs must be a positive number"));
            break;
        case Unordered:
            options.unordered = true;
            break;
        case Halt:
            options.halt
                = static_cast<std::size_t>(parsePositive(optarg, "--halt takes a positive number of failed requests"));
            break;
        case Pipeline:
            options.pipeline = static_cast<std::size_t>(
                parsePositive(optarg, "--pipeline takes a positive number of requests"));
            break;
        case SafeToRetry:
            options.safeToRetry = true;
            break;
        case FailedReply:
            options.failedReply = optarg;
            break;
        case Progress:
        case NoProgress:
            options.progress = option == Progress;
            break;
        case JobLogFile:
            options.jobLog = optarg;
            break;
        case Resume:
            options.resume = true;
            break;
        case '0':
            options.separator = '\0';
            break;
        case Hosts:
            hostsFile = optarg;
            break;
        case RemoteWorkerRun:
            options.remoteWorkerRun = optarg;
            remoteWorkerRunGiven = true;
            break;
        case 'h':
            options.help = true;
            return options;
        case Version:
            options.version = true;
            return options;
        case ':':
            throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            if (takeControlOption(option, optarg, options)) {
                break;
            }
            throw UsageError(refusedOption(argv, longOptions));
        }
    }
    if (argc - optind != 1) {
        throw UsageError(argc == optind ? "no script given" : "one script only, not " + std::to_string(argc - optind));
    }
    if (hostsFile) {
        if (options.jobs > 0) {
            throw UsageError("--jobs and --hosts do not go together: the hosts file gives the worker counts");
        }
        options.hosts = readHostsFile(*hostsFile);
        for (const parent::PoolHost& host : options.hosts) {
            options.jobs += host.workers;
        }
        if (options.scriptOutput && options.scriptOutput->kind == parent::StreamTarget::Kind::Inherit) {
            throw UsageError("--script-output=stdout does not go with --hosts: the remote worker's standard output"
                             " carries its replies");
        }
    } else if (remoteWorkerRunGiven) {
        throw UsageError("--remote-worker-run goes with --hosts");
    } else if (connectTimeoutGiven) {
        throw UsageError("--connect-timeout goes with --hosts");
    }
    if (options.heartbeat > std::chrono::milliseconds(0) && !options.farEnd) {
        throw UsageError("--heartbeat goes with --far-end");
    }
    if (options.farEnd) {
        if (options.jobs > 0) {
            throw UsageError("--far-end runs one worker: not with --jobs or --hosts");
        }
        if (options.grace == parent::forever) {
            throw UsageError("--far-end needs --grace: how long the worker may run once the connection ends");
        }
        options.mode = Mode::Raw;
    }
    if (options.unordered && options.jobs == 0) {
        throw UsageError("--unordered goes with --jobs");
    }
    if (options.halt > 0 && options.jobs == 0) {
        throw UsageError("--halt goes with --jobs");
    }
    if (options.pipeline > 0 && options.jobs == 0) {
        throw UsageError("--pipeline goes with --jobs");
    }
    if (options.safeToRetry && options.jobs == 0) {
        throw UsageError("--safe-to-retry goes with --jobs");
    }
    if (options.failedReply && options.jobs == 0) {
        throw UsageError("--failed-reply goes with --jobs");
    }
    if (!options.jobLog.empty() && options.jobs == 0) {
        throw UsageError("--joblog goes with --jobs");
    }
    if (options.resume && options.jobLog.empty()) {
        throw UsageError("--resume goes with --joblog: the log says which requests were answered");
    }
    if (options.progress && options.jobs == 0) {
        throw UsageError(std::string(*options.progress ? "--progress" : "--no-progress") + " goes with --jobs");
    }
    if (options.separator == '\0' && options.mode == Mode::Raw) {
        throw UsageError("--null is for lines: frames need no separator");
    }
    const parent::Confinement& confinement = options.controls.confinement;
    if (confinement.bestEffort && !confinement.any()) {
        throw UsageError("--best-effort goes with --confine (or --no-network, --allow-read, --allow-write):"
                         " it lets the worker start without the layers the kernel lacks");
    }
    if (options.jobs > 0) {
        refuseMoreWorkersThanTheMachineHas(options);
    }
    // A pool's workers come and go; there is no one worker to report on.
    if (options.checkConfinement && options.jobs > 0) {
        throw UsageError("--check-confinement does not go with --jobs or --hosts");
    }
    options.script = argv[optind];
    if (options.workerBinary.empty()) {
        options.workerBinary = workerBesideThisProgram();
    }
    settleControls(options);
    return options;
}

// Reads the options without changing them, so it can be called again for another worker and give
// the same settings. There are three cases: a remote worker behind a launcher, a local one with a
// script runner, and a local one without. A script runner is ignored for a remote worker.
parent::WorkerOptions workerOptionsFor(const RunOptions& options)
{
    parent::WorkerOptions worker;
    worker.workerBinary = options.workerBinary;
    worker.reaperBinary = options.reaperBinary;
    worker.script = options.script;
    worker.nonBlockingInbound = options.nonBlockingInbound;
    worker.nonBlockingOutbound = options.nonBlockingOutbound;
    worker.controls = options.controls;
    worker.maxMessage = options.maxMessage;
    if (!options.hosts.empty()) {
        worker.remote = parent::RemoteWorker{options.remoteWorkerRun};
        // The remote side gets the process options as the words the user gave, not the parsed
        // controls.
        worker.remote->controls = options.farEndControls;
        // The controls hold for the remote worker; the launcher keeps only
        // the standard error it shares with it, and goes with worker-run.
        worker.controls = parent::ProcessControls{};
        // A control the launcher should keep as well has to be copied here by name, since the line
        // above has reset them all.
        worker.controls.standardError = options.controls.standardError;
        worker.controls.dieWithParent = true;
    } else if (!options.scriptRunner.empty()) {
        // Without a script runner, both fields stay at the defaults of WorkerOptions.
        worker.reportScriptErrors = true;
        worker.scriptRunner = options.scriptRunner;
    }
    return worker;
}

} // namespace worker::run
