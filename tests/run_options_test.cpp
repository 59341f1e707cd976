// worker-run's command line, parsed in-process: what each option sets, and
// the exact text of each usage error.

#include "control_options.h"
#include "hosts_file.h"
#include "run_options.h"
#include "task_room.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>
#include <unistd.h>

namespace worker::testing {
namespace {

using run::Mode;
using run::RunOptions;

// Builds the argument vector that main() would get and hands it to parseRunOptions, whose
// UsageError passes through to the caller. The list is taken by value because the program's name
// is added to it and parseRunOptions gets pointers to writable characters. Those pointers die with
// the copy when this returns.
RunOptions parse(std::vector<std::string> arguments)
{
    // This goes before the pointers are taken: an insertion may move the strings, and with them
    // the characters of short ones, which would leave earlier pointers dangling.
    arguments.insert(arguments.begin(), "worker-run");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // argv ends in a null pointer that argc does not count, as for main(): {"job.lua"} gives argc
    // 2 and an argv of three entries.
    argv.push_back(nullptr);
    return run::parseRunOptions(static_cast<int>(arguments.size()), argv.data());
}

// The usage error that parsing `arguments` gives.
std::string refusal(const std::vector<std::string>& arguments)
{
    // Only a UsageError counts as a refusal. Another exception leaves this function and fails the
    // test that called it.
    try {
        parse(arguments);
    } catch (const run::UsageError& error) {
        return error.what();
    }
    // Returned as text, so that a command line wrongly accepted shows up as a plain mismatch with
    // the expected message.
    return "(accepted)";
}

// Writes a hosts file with exactly this text and gives its path. writeScript supplies the path,
// and its empty content is then overwritten.
std::string hostsFile(const std::string& text)
{
    const std::string path = writeScript("");
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the path is returned and parsed.
    std::ofstream(path) << text;
    return path;
}

// Looks for one whole "NAME=VALUE" entry, not for a name. An environment that was not set gives
// false too, so a false answer alone does not show that an environment was built.
bool inEnvironment(const RunOptions& options, const std::string& variable)
{
    const auto& environment = options.controls.environment;
    return environment && std::find(environment->begin(), environment->end(), variable) != environment->end();
}

// One accepted command line and the checks on what it sets. The name becomes the last part of the
// test's name, so it must be unique in the table and made of letters and digits.
struct Parsed {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(const RunOptions&)> check;

    // So that a failure names its case.
    friend void PrintTo(const Parsed& c, std::ostream* out) { *out << c.name; }
};

class RunOptionsParsed : public ::testing::TestWithParam<Parsed> {};

TEST_P(RunOptionsParsed, SetWhatTheySay)
{
    // A command line that is refused throws here, so the case fails before its checks run.
    const RunOptions options = parse(GetParam().arguments);
    GetParam().check(options);
}

// The checks capture nothing and see only the parsed options, so cases do not depend on each other
// or on their order.
const Parsed parsedCases[] = {
    {"Defaults", {"job.lua"},
        [](const RunOptions& o) {
            EXPECT_EQ(o.script, "job.lua");
            EXPECT_EQ(o.mode, Mode::Lines);
            EXPECT_EQ(o.timeout, parent::forever);
            EXPECT_EQ(o.grace, parent::forever);
            EXPECT_FALSE(o.farEnd);
            // Nought means that no jobs were asked for. The command line cannot give it, since "-j
            // 0" is refused.
            EXPECT_EQ(o.jobs, 0U);
            EXPECT_FALSE(o.help);
            EXPECT_EQ(o.controls.standardOutput.kind, parent::StreamTarget::Kind::Inherit);
            EXPECT_TRUE(o.controls.dieWithParent);
            // Not set, which differs from set but empty: the --clear-env case below ends with an
            // environment of exactly the given variables.
            EXPECT_FALSE(o.controls.environment);
            EXPECT_FALSE(o.controls.confinement.any());
            // The worker beside this program.
            EXPECT_TRUE(o.workerBinary.ends_with("/worker")) << o.workerBinary;
        }},
    {"BatchOptions",
        {"-j", "4", "--halt=3", "--failed-reply=", "-0", "--no-progress", "--pipeline=8", "--safe-to-retry", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_EQ(o.halt, 3U);
            EXPECT_EQ(o.pipeline, 8U);
            EXPECT_TRUE(o.safeToRetry);
            // An empty value is still a reply. Without the option failedReply is unset, as the
            // next case checks, so the two must not be folded into one.
            EXPECT_EQ(o.failedReply, "");
            // A null character instead of the newline that is the default.
            EXPECT_EQ(o.separator, '\0');
            EXPECT_EQ(o.progress, false);
        }},
    {"ByDefaultNoHaltNoFailedReplyNewlinesAndProgressAtATerminal", {"-j", "4", "job.lua"},
        [](const RunOptions& o) {
            // Nought stands for no halt. It can only come from leaving the option out, because
            // "--halt=0" is refused.
            EXPECT_EQ(o.halt, 0U);
            EXPECT_EQ(o.pipeline, 0U); // the pool's choice
            EXPECT_FALSE(o.safeToRetry);
            EXPECT_FALSE(o.failedReply);
            EXPECT_EQ(o.separator, '\n');
            EXPECT_FALSE(o.progress);
        }},
    {"Version", {"--version"}, [](const RunOptions& o) { EXPECT_TRUE(o.version); }},
    {"RawSendsTheScriptsOutputToStandardError", {"--raw", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_EQ(o.mode, Mode::Raw);
            // Raw mode moves the script's own output away from standard output unless told
            // otherwise. The next case shows that an explicit --script-output=stdout wins over
            // this default.
            EXPECT_EQ(o.controls.standardOutput.kind, parent::StreamTarget::Kind::Descriptor);
            EXPECT_EQ(o.controls.standardOutput.descriptor, STDERR_FILENO);
        }},
    {"RawWithTheScriptsOutputOnStandardOutput", {"-r", "--script-output=stdout", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_EQ(o.mode, Mode::Raw);
            EXPECT_EQ(o.controls.standardOutput.kind, parent::StreamTarget::Kind::Inherit);
        }},
    {"ScriptOutputNowhere", {"--script-output=null", "job.lua"},
        [](const RunOptions& o) { EXPECT_EQ(o.controls.standardOutput.kind, parent::StreamTarget::Kind::Null); }},
    {"TimeOut", {"-t", "250", "job.lua"}, [](const RunOptions& o) { EXPECT_EQ(o.timeout, 250ms); }},
    // A grace period alone is no far end: lines, and worker-run's own words.
    {"GracePeriod", {"--grace=1000", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_EQ(o.grace, 1000ms);
            EXPECT_FALSE(o.farEnd);
            EXPECT_EQ(o.mode, Mode::Lines);
        }},
    {"FarEndIsRawWithItsGracePeriod", {"--far-end", "--grace=500", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_TRUE(o.farEnd);
            // --far-end brings raw mode with it, without --raw on the command line, and so also
            // the move of the script's output to standard error checked below.
            EXPECT_EQ(o.mode, Mode::Raw);
            EXPECT_EQ(o.grace, 500ms);
            EXPECT_EQ(o.controls.standardOutput.kind, parent::StreamTarget::Kind::Descriptor);
            EXPECT_EQ(o.controls.standardOutput.descriptor, STDERR_FILENO);
            // Its standard error is the parent's to read: the script runs as
            // it is.
            EXPECT_EQ(run::workerOptionsFor(o).script, "job.lua");
            EXPECT_FALSE(run::workerOptionsFor(o).reportScriptErrors);
        }},
    {"WorkerAndItsEnds", {"--nonblock-read", "--nonblock-write", "-w", "/opt/worker", "job.lua"},
        [](const RunOptions& o) {
            // workerOptionsFor turns the parsed command line into the options the library starts a
            // worker with. The checks are on its result, so they cover both steps.
            const parent::WorkerOptions worker = run::workerOptionsFor(o);
            EXPECT_EQ(worker.workerBinary, "/opt/worker");
            // Under the script runner beside worker-run, not the one the
            // library was built with.
            EXPECT_EQ(worker.script, "job.lua");
            EXPECT_TRUE(worker.reportScriptErrors);
            EXPECT_EQ(worker.scriptRunner, o.scriptRunner);
            EXPECT_TRUE(worker.scriptRunner.ends_with("/libexec/worker-script-runner.lua")) << worker.scriptRunner;
            EXPECT_TRUE(worker.nonBlockingInbound);
            EXPECT_TRUE(worker.nonBlockingOutbound);
            // Only a hosts file makes the worker remote; the hosts tests below check the other
            // side.
            EXPECT_FALSE(worker.remote);
        }},
    {"Jobs", {"-j", "4", "--unordered", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_EQ(o.jobs, 4U);
            EXPECT_TRUE(o.unordered);
        }},
    {"Limits",
        {"--memory-limit=64M", "--tasks-limit=30", "--cpu-limit=2", "--file-size-limit=1K", "--open-files=20",
            "job.lua"},
        [](const RunOptions& o) {
            // Held by the cgroup or the address space, whichever layer is in force.
            EXPECT_EQ(o.controls.limits.memory, std::uint64_t{64} << 20);
            EXPECT_EQ(o.controls.limits.tasks, std::uint64_t{30});
            EXPECT_EQ(o.controls.limits.cpuSeconds, std::uint64_t{2});
            // The suffixes are powers of 1024: 1K is 1024 bytes, and 64M above is 64 shifted left
            // by 20, or 67108864 bytes.
            EXPECT_EQ(o.controls.limits.fileSize, std::uint64_t{1024});
            EXPECT_EQ(o.controls.limits.openFiles, std::uint64_t{20});
        }},
    {"ConfineTurnsOnEveryLayer", {"--confine", "--best-effort", "--check-confinement", "job.lua"},
        [](const RunOptions& o) {
            const parent::Confinement& c = o.controls.confinement;
            // One option sets these four layers together, whereas the path and network options
            // below each turn on less.
            EXPECT_TRUE(c.noNewPrivileges && c.syscallFilter && c.fileSystem && c.noNetwork);
            EXPECT_TRUE(c.bestEffort);
            EXPECT_TRUE(o.checkConfinement);
        }},
    {"AllowedPathsTurnOnLandlockAlone", {"--allow-read=/data", "--allow-write=/out", "job.lua"},
        [](const RunOptions& o) {
            const parent::Confinement& c = o.controls.confinement;
            EXPECT_TRUE(c.fileSystem);
            // Naming a path must not bring in the system call filter or cut off the network: those
            // need --confine or their own option.
            EXPECT_FALSE(c.syscallFilter || c.noNetwork);
            EXPECT_EQ(c.allowRead, std::vector<std::string>{"/data"});
            EXPECT_EQ(c.allowWrite, std::vector<std::string>{"/out"});
        }},
    {"NoNetworkAlone", {"--no-network", "job.lua"},
        [](const RunOptions& o) {
            EXPECT_TRUE(o.controls.confinement.noNetwork);
            EXPECT_FALSE(o.controls.confinement.fileSystem);
        }},
    {"AVariableGivenAgainReplacesTheOneBefore", {"--env", "GIVEN=1", "--env=GIVEN=2", "job.lua"},
        [](const RunOptions& o) {
            // Checked before the absence below, because inEnvironment also says false when there
            // is no environment at all.
            EXPECT_TRUE(inEnvironment(o, "GIVEN=2"));
            EXPECT_FALSE(inEnvironment(o, "GIVEN=1"));
            // Without --clear-env the given variables are added to the environment the test itself
            // runs in, so HOME is still there.
            EXPECT_TRUE(inEnvironment(o, "HOME=" + std::string(std::getenv("HOME"))));
        }},
    {"AnEmptyEnvironmentButForTheGivenVariables", {"--clear-env", "--env", "A=1", "job.lua"},
        [](const RunOptions& o) { EXPECT_EQ(o.controls.environment, std::vector<std::string>{"A=1"}); }},
    {"WorkingDirectory", {"--chdir=/srv", "job.lua"},
        [](const RunOptions& o) { EXPECT_EQ(o.controls.workingDirectory, "/srv"); }},
    {"HelpNeedsNoScript", {"--help"}, [](const RunOptions& o) { EXPECT_TRUE(o.help); }},
};

INSTANTIATE_TEST_SUITE_P(
    Options, RunOptionsParsed, ::testing::ValuesIn(parsedCases), [](const auto& test) { return test.param.name; });

TEST(RunOptions, AHostsFileGivesTheJobsAndRemoteWorkers)
{
    // Blank lines, lines of spaces and comments, indented or not, name no host. The other lines
    // hold a worker count and then the launcher's words, so two hosts remain of six lines.
    const std::string path
        = hostsFile("# build machines\n\n2 ssh -p 2222 build7\n   \n  # the second\n3 /usr/bin/ssh build8\n");
    const RunOptions options = parse(
        {"--hosts=" + path, "--remote-worker-run=/opt/worker-run", "--connect-timeout=2500", "job.lua"});
    // Fatal, since the checks below index both hosts.
    ASSERT_EQ(options.hosts.size(), 2U);
    EXPECT_EQ(options.connectTimeout, 2500ms);
    // Neither line says how its launcher hands on the command, so both are left to be guessed.
    for (const parent::PoolHost& host : options.hosts) {
        EXPECT_EQ(host.kind, parent::LauncherKind::Guess);
    }
    // The counts in the file add up to the number of jobs: 2 + 3 = 5. This is why --jobs is
    // refused beside --hosts.
    EXPECT_EQ(options.jobs, 5U);
    // Found on PATH, since the pool runs its first word as a path.
    EXPECT_TRUE(options.hosts[0].launcher.front().ends_with("/ssh")) << options.hosts[0].launcher.front();
    // The first word is left out because its directory depends on the machine; it was checked by
    // its ending above.
    EXPECT_EQ(std::vector<std::string>(options.hosts[0].launcher.begin() + 1, options.hosts[0].launcher.end()),
        (std::vector<std::string>{"-p", "2222", "build7"}));
    EXPECT_EQ(options.hosts[1].workers, 3U);
    // A launcher given with its path is kept as written.
    EXPECT_EQ(options.hosts[1].launcher, (std::vector<std::string>{"/usr/bin/ssh", "build8"}));
    const parent::WorkerOptions worker = run::workerOptionsFor(options);
    ASSERT_TRUE(worker.remote);
    EXPECT_EQ(worker.remote->workerRun, "/opt/worker-run");
}

TEST(RunOptions, WithHostsTheWorkersProcessOptionsGoToTheRemoteWorkerRun)
{
    // Some values hold a space, and --clear-env stands beside --keep-env, so that splitting,
    // reordering or merging the options on the way would show in the comparison below.
    const std::vector<std::string> controls = {"--confine", "--best-effort", "--no-network", "--allow-read=/srv/a b",
        "--allow-write=/tmp", "--memory-limit=64M", "--tasks-limit=8", "--cpu-limit=5", "--file-size-limit=1M",
        "--open-files=64", "--env=A=b c", "--clear-env", "--keep-env", "--chdir=/srv", "--script-output=null",
        "--max-message=1K"};
    std::vector<std::string> arguments = {"--hosts=" + hostsFile("1 ssh build7\n")};
    // The controls go between --hosts and the script, because words after the script's name count
    // as further scripts, even those that look like options.
    arguments.insert(arguments.end(), controls.begin(), controls.end());
    arguments.push_back("job.lua");
    const parent::WorkerOptions worker = run::workerOptionsFor(parse(arguments));
    ASSERT_TRUE(worker.remote);
    // The whole list must match, in order and as typed. Neither --hosts nor the script's name
    // belongs in it.
    EXPECT_EQ(worker.remote->controls, controls);
    // The launcher is not confined, limited or moved, but goes with worker-run.
    EXPECT_FALSE(worker.controls.confinement.any());
    // The limit was given as 64M, yet it is unset here: it travels as text in the remote controls
    // and must not also bind the local launcher.
    EXPECT_EQ(worker.controls.limits.memory, std::nullopt);
    EXPECT_EQ(worker.controls.environment, std::nullopt);
    EXPECT_EQ(worker.controls.workingDirectory, "");
    EXPECT_EQ(worker.controls.standardOutput.kind, parent::StreamTarget::Kind::Inherit);
    EXPECT_TRUE(worker.controls.dieWithParent);
}

TEST(RunOptions, AHostsLineMaySayHowItsLauncherHandsOnTheCommand)
{
    // Each case pairs a hosts line with the kind it sets and the launcher left once the count and
    // the kind word, "shell" or "direct", are taken off.
    const struct {
        const char* line;
        parent::LauncherKind kind;
        std::vector<std::string> launcher;
    } cases[] = {
        {"1 ssh build7", parent::LauncherKind::Guess, {"ssh", "build7"}},
        {"2 shell /usr/bin/env ssh build7", parent::LauncherKind::RemoteShell, {"/usr/bin/env", "ssh", "build7"}},
        {"3 direct /usr/bin/ssh build7", parent::LauncherKind::Direct, {"/usr/bin/ssh", "build7"}},
    };
    for (const auto& c : cases) {
        const RunOptions options = parse({"--hosts=" + hostsFile(std::string(c.line) + "\n"), "job.lua"});
        ASSERT_EQ(options.hosts.size(), 1U) << c.line;
        EXPECT_EQ(options.hosts[0].kind, c.kind) << c.line;
        std::vector<std::string> launcher = options.hosts[0].launcher;
        // A bare "ssh" is looked up on PATH, so the result holds a path that varies by machine. It
        // is put back to "ssh" for the comparison, but only where the case expects the bare word;
        // otherwise the real first word is kept and compared.
        launcher.front() = c.launcher.front() == "ssh" ? "ssh" : launcher.front();
        EXPECT_EQ(launcher, c.launcher) << c.line;
    }
    // "shell" after the count is read as the kind and not as a program of that name, so nothing is
    // left to launch.
    const std::string kindAlone = hostsFile("1 shell\n");
    EXPECT_EQ(refusal({"--hosts=" + kindAlone, "job.lua"}), kindAlone + ":1: no launcher after the worker count");
}

// One refused command line and the full text of its error. It has no name of its own: the printed
// arguments identify it.
struct Refused {
    std::vector<std::string> arguments;
    std::string error;

    // So that a failure names its command line.
    friend void PrintTo(const Refused& refused, std::ostream* out)
    {
        for (const std::string& argument : refused.arguments) {
            *out << argument << ' ';
        }
    }
};

class RunOptionsRefused : public ::testing::TestWithParam<Refused> {};

// "HOSTS" in the arguments stands for a hosts file that names one host.
TEST_P(RunOptionsRefused, WithTheExactText)
{
    // A copy, since the parameter is const and shared with the failure message, which should show
    // "HOSTS" and not a temporary path.
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        // The search minds case, so in "--hosts=HOSTS" only the value is replaced. The 5 is the
        // length of "HOSTS", and one occurrence in each argument is replaced.
        if (const std::size_t at = argument.find("HOSTS"); at != std::string::npos) {
            argument.replace(at, 5, hostsFile("1 ssh build7\n"));
        }
    }
    EXPECT_EQ(refusal(arguments), GetParam().error);
}

// Must stay above refusedCases: both are built at start-up in the order they are written, and the
// table copies this string into its entries.
const std::string missingHosts = "/no/such/hosts-file";

const Refused refusedCases[] = {
    {{}, "no script given"},
    {{"a.lua", "b.lua"}, "one script only, not 2"},
    {{"a.lua", "--raw"}, "one script only, not 2"},
    {{"--bogus", "a.lua"}, "unknown option --bogus"},
    {{"--bogus=1", "a.lua"}, "unknown option --bogus=1"},
    {{"-x", "a.lua"}, "unknown option -x"},
    // Flags take no value, rather than being read as another option.
    {{"--raw=1", "a.lua"}, "option --raw takes no value"},
    {{"--nonblock-read=yes", "a.lua"}, "option --nonblock-read takes no value"},
    {{"--far-end=1", "a.lua"}, "option --far-end takes no value"},
    {{"--help=me"}, "option --help takes no value"},
    {{"--confine=all", "a.lua"}, "option --confine takes no value"},
    {{"-t"}, "option -t needs a value"},
    {{"--timeout"}, "option --timeout needs a value"},
    {{"--timeout=soon", "a.lua"}, "the time-out must be a positive number of milliseconds, not 'soon'"},
    {{"-t", "0", "a.lua"}, "the time-out must be a positive number of milliseconds, not '0'"},
    {{"--grace=-5", "a.lua"}, "the grace period must be a positive number of milliseconds, not '-5'"},
    {{"--grace=5s", "a.lua"}, "the grace period must be a positive number of milliseconds, not '5s'"},
    {{"--far-end", "a.lua"}, "--far-end needs --grace: how long the worker may run once the connection ends"},
    {{"--far-end", "--grace=100", "-j", "2", "a.lua"}, "--far-end runs one worker: not with --jobs or --hosts"},
    {{"--far-end", "--grace=100", "--hosts=HOSTS", "a.lua"}, "--far-end runs one worker: not with --jobs or --hosts"},
    {{"-j", "0", "a.lua"}, "the number of jobs must be a positive number, not '0'"},
    {{"--jobs=x", "a.lua"}, "the number of jobs must be a positive number, not 'x'"},
    {{"--unordered", "a.lua"}, "--unordered goes with --jobs"},
    {{"--halt=2", "a.lua"}, "--halt goes with --jobs"},
    {{"--pipeline=4", "a.lua"}, "--pipeline goes with --jobs"},
    {{"--safe-to-retry", "a.lua"}, "--safe-to-retry goes with --jobs"},
    {{"--failed-reply=x", "a.lua"}, "--failed-reply goes with --jobs"},
    {{"--progress", "a.lua"}, "--progress goes with --jobs"},
    {{"--no-progress", "a.lua"}, "--no-progress goes with --jobs"},
    {{"-0", "--raw", "a.lua"}, "--null is for lines: frames need no separator"},
    {{"--null", "--far-end", "--grace=5", "a.lua"}, "--null is for lines: frames need no separator"},
    // A long option within two edits of a known one is named.
    {{"--confnie", "a.lua"}, "unknown option --confnie; did you mean --confine?"},
    {{"--jbos=2", "a.lua"}, "unknown option --jbos=2; did you mean --jobs?"},
    {{"--unorderd", "a.lua"}, "unknown option --unorderd; did you mean --unordered?"},
    {{"--memory-limt=1G", "a.lua"}, "unknown option --memory-limt=1G; did you mean --memory-limit?"},
    {{"-j", "2", "--halt=0", "a.lua"}, "--halt takes a positive number of failed requests, not '0'"},
    {{"-j", "2", "--pipeline=0", "a.lua"}, "--pipeline takes a positive number of requests, not '0'"},
    {{"--best-effort", "a.lua"}, "--best-effort goes with --confine (or --no-network, --allow-read, --allow-write):"
                                 " it lets the worker start without the layers the kernel lacks"},
    {{"--best-effort", "--memory-limit=1G", "a.lua"},
        "--best-effort goes with --confine (or --no-network, --allow-read, --allow-write):"
        " it lets the worker start without the layers the kernel lacks"},
    {{"-j", "2", "--check-confinement", "a.lua"}, "--check-confinement does not go with --jobs or --hosts"},
    {{"--hosts=HOSTS", "--check-confinement", "a.lua"}, "--check-confinement does not go with --jobs or --hosts"},
    {{"--hosts=HOSTS", "--script-output=stdout", "a.lua"},
        "--script-output=stdout does not go with --hosts: the remote worker's standard output carries its replies"},
    {{"--hosts=" + missingHosts, "a.lua"},
        "cannot read the hosts file " + missingHosts + ": No such file or directory"},
    {{"--jobs=2", "--hosts=HOSTS", "a.lua"},
        "--jobs and --hosts do not go together: the hosts file gives the worker counts"},
    {{"--remote-worker-run=/opt/worker-run", "a.lua"}, "--remote-worker-run goes with --hosts"},
    {{"--connect-timeout=100", "a.lua"}, "--connect-timeout goes with --hosts"},
    {{"--hosts=HOSTS", "--connect-timeout=0", "a.lua"},
        "the connect time-out must be a positive number of milliseconds, not '0'"},
    {{"--heartbeat=100", "a.lua"}, "--heartbeat goes with --far-end"},
    {{"--far-end", "--grace=100", "--heartbeat=x", "a.lua"},
        "the heartbeat period must be a positive number of milliseconds, not 'x'"},
    {{"--memory-limit=12X", "a.lua"}, "the memory limit must be a size in bytes, K, M or G, not '12X'"},
    {{"--memory-limit=0", "a.lua"}, "the memory limit must be a size in bytes, K, M or G, not '0'"},
    {{"--memory-limit=99999999999999G", "a.lua"},
        "the memory limit must be a size in bytes, K, M or G, not '99999999999999G'"},
    {{"--cpu-limit=1.5", "a.lua"}, "the CPU limit must be a positive number of seconds, not '1.5'"},
    {{"--cpu-limit=1K", "a.lua"}, "the CPU limit must be a positive number of seconds, not '1K'"},
    {{"--file-size-limit=big", "a.lua"}, "the file-size limit must be a size in bytes, K, M or G, not 'big'"},
    {{"--open-files=-1", "a.lua"}, "the open-files limit must be a positive number, not '-1'"},
    {{"--tasks-limit=0", "a.lua"}, "the tasks limit must be a positive number, not '0'"},
    {{"--env", "NOVALUE", "a.lua"}, "--env takes NAME=VALUE, not 'NOVALUE'"},
    {{"--script-output=file", "a.lua"}, "the script's output goes to stdout, stderr or null, not 'file'"},
};

// No naming function here, so the cases are numbered by their place in the table, and inserting
// one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Options, RunOptionsRefused, ::testing::ValuesIn(refusedCases));

// A hosts file that must be refused. The error is kept without the file's path, which is known
// only once the test has written the file.
struct WrongHostsFile {
    const char* name;
    std::string text;
    std::string error; // after the file's name

    // So that a failure names its case.
    friend void PrintTo(const WrongHostsFile& c, std::ostream* out) { *out << c.name; }
};

class HostsFileRefused : public ::testing::TestWithParam<WrongHostsFile> {};

TEST_P(HostsFileRefused, NamingItsLine)
{
    const std::string path = hostsFile(GetParam().text);
    // There are two forms of message. One about a line starts with the path itself, as in "PATH:2:
    // ...", so its text here begins with a colon. One about the file as a whole starts with "the
    // hosts file PATH".
    const std::string where = GetParam().error.starts_with(":") ? path : "the hosts file " + path;
    try {
        // Called directly, without a command line around it, so the error can only come from
        // reading the file.
        run::readHostsFile(path);
        // Reached only if nothing was thrown. Without it a file wrongly accepted would pass the
        // test.
        ADD_FAILURE() << "accepted";
    } catch (const run::UsageError& error) {
        EXPECT_EQ(error.what(), where + GetParam().error);
    }
}

const WrongHostsFile wrongHostsFiles[] = {
    {"OnlyAComment", "\n# only a comment\n", " names no host"},
    {"ANoughtCount", "\n0 ssh host\n", ":2: the worker count must be a positive number, not '0'"},
    {"ACountInWords", "two ssh host\n", ":1: the worker count must be a positive number, not 'two'"},
    {"ACountWithAUnit", "2x ssh host\n", ":1: the worker count must be a positive number, not '2x'"},
    {"NoLauncher", "1 ssh host\n3\n", ":2: no launcher after the worker count"},
    {"ALauncherNotOnPath", "# a\n1 no-such-launcher-program host\n",
        ":2: no program 'no-such-launcher-program' on PATH"},
};

// Each case goes by its name in the test's full name, so one can be picked out with a filter.
INSTANTIATE_TEST_SUITE_P(HostsFile, HostsFileRefused, ::testing::ValuesIn(wrongHostsFiles),
    [](const auto& test) { return test.param.name; });

// Reads one number from the kernel's settings under /proc. The bound stays nought if the file
// cannot be read.
std::size_t kernelBound(const std::string& name)
{
    std::size_t bound = 0;
    std::ifstream("/proc/sys/kernel/" + name) >> bound;
    return bound;
}

// Tries a job count just beyond what the kernel could ever hold and one well within the present
// room, first for plain workers and then for confined ones, which cost one task more each.
TEST(RunOptions, TheJobsMustFitInTheTasksTheMachineHasRoomFor)
{
    const run::TaskRoom room = run::taskRoom();
    // Keeps the accepted count below meaningful: with 101 tasks and 3 for each worker it is still
    // 101 / 3 / 2 = 16 jobs, not nought.
    ASSERT_GT(room.tasks, 100U);
    // A worker, and a thread of the pool; a confined one has its reaper too.
    for (const auto& [each, confined] : {std::pair{2U, false}, std::pair{3U, true}}) {
        const auto jobs = [confined](std::size_t count) {
            std::vector<std::string> arguments = {"--jobs=" + std::to_string(count), "a.lua"};
            if (confined) {
                // Put in front, since an option after the script would be taken for a second
                // script.
                arguments.insert(arguments.begin(), "--confine");
            }
            return arguments;
        };
        // Beyond the kernel's bound whatever else runs meanwhile; the room
        // itself moves as other programs come and go.
        const std::size_t tooMany = std::min(kernelBound("pid_max"), kernelBound("threads-max")) / each + 1;
        // With a pid_max of 32768 as the smaller bound and 2 tasks each, tooMany is 32768 / 2 + 1
        // = 16385 workers, which need 32770 tasks. Only the start of the message is compared,
        // because the room it goes on to name changes from moment to moment.
        EXPECT_TRUE(refusal(jobs(tooMany))
                        .starts_with(std::to_string(tooMany) + " workers are more than this machine can start: each takes "
                            + std::to_string(each) + " processes or threads here, and it has room for "))
            << refusal(jobs(tooMany));
        // Half of what fits, so that programs started since the room was measured do not turn this
        // into a refusal. A room of 30000 with 3 tasks each gives 5000 jobs, which take 15000.
        EXPECT_EQ(refusal(jobs(room.tasks / each / 2)), "(accepted)");
    }
    // The bound says which kernel setting sets the room. Which of the two it is depends on the
    // machine, so either will do.
    EXPECT_TRUE(room.bound.starts_with("(kernel.pid_max ") || room.bound.starts_with("(kernel.threads-max "))
        << room.bound;
}

TEST(RunOptions, HelpNamesEveryOption)
{
    const std::string help = run::fullUsage();
    // Written out by hand, so a new option of this kind has to be added here to be checked. The
    // trailing "=" also checks that the help shows the option taking a value.
    for (const char* option : {"--raw", "--timeout=", "--grace=", "--far-end", "--jobs=", "--unordered", "--halt=",
             "--failed-reply=", "--progress", "--no-progress", "--null", "--version",
             "--hosts=", "--remote-worker-run=", "--nonblock-read", "--nonblock-write", "--worker=", "--help"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Read from the table itself, so an option added there without a line in the help fails this
    // test. Each entry's name is joined to a string, so the table must not hold an entry with a
    // null name, such as a closing one.
    for (const option& control : run::controlOptions) {
        EXPECT_NE(help.find(std::string("--") + control.name), std::string::npos) << control.name;
    }
}

} // namespace
} // namespace worker::testing
