// What a confined worker may still do: the worker's documented behaviour
// under each layer alone and under all of them, as root and as nobody. A
// layer that took something the worker needs shows here.

#include "hostile_world.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;
using parent::Confinement;
using parent::ProcessControls;

// Each check the script makes, by name, in the order it makes them; a check
// that fails adds " failed" to its name.
const char* const everyCheck = "libraries, JIT, bytecode, sleep, realClock, thread, ffi into libc, os.time, os.clock,"
                               " os.date, channel, write, read back, lines, rename, remove, read allowed, require,"
                               " require jit.v";

// Results are collected and sent as one message at the end, so one failed check does not hide the
// others. An expression that raises an error, such as reading from a file that did not open, ends
// the script before it sends anything. The loop of 100000 rounds is there to get hot enough for a
// first trace. The new thread runs getpid, so no Lua code runs outside the main thread. The file
// written is renamed and then removed, which leaves the directory empty for the next case.
const char* const script = R"(
local ffi = require('ffi')
ffi.cdef[[
int pthread_create(unsigned long *thread, const void *attributes, void *(*start)(void *), void *argument);
int pthread_join(unsigned long thread, void **result);
int getpid(void);
size_t strlen(const char *text);
int snprintf(char *buffer, size_t size, const char *format, ...);
long time(long *now);
]]
local dir = os.getenv('WORKER_TEST_DIRECTORY')
local seen = {}
local function check(name, ok) seen[#seen + 1] = name .. (ok and '' or ' failed') end
local all = true
for _, name in ipairs({'coroutine', 'string', 'os', 'math', 'table', 'debug', 'bit32', 'io', 'ffi', 'jit', 'package'}) do
  all = all and _G[name] ~= nil and package.loaded[name] == _G[name]
end
check('libraries', all)
local sum = 0
for i = 1, 100000 do sum = sum + i % 7 end
check('JIT', require('jit.util').traceinfo(1) ~= nil)
check('bytecode', load(string.dump(function() return 'from bytecode' end))() == 'from bytecode')
local start = os.realClock()
sleep(20)
check('sleep', os.realClock() - start > 0.019)
check('realClock', os.realClock() >= start)
local thread = ffi.new('unsigned long[1]')
check('thread', ffi.C.pthread_create(thread, nil, ffi.cast('void *(*)(void *)', ffi.C.getpid), nil) == 0
  and ffi.C.pthread_join(thread[0], nil) == 0)
local buffer = ffi.new('char[16]')
check('ffi into libc', ffi.C.strlen('four') == 4 and ffi.C.getpid() > 0 and ffi.C.time(nil) > 0
  and ffi.C.snprintf(buffer, 16, '%d', ffi.new('int', 42)) == 2 and ffi.string(buffer) == '42')
check('os.time', os.time() > 1700000000)
check('os.clock', os.clock() >= 0)
check('os.date', os.date('!%Y-%m-%d', 0) == '1970-01-01' and #os.date('%c') > 0)
check('channel', receiveMessage() == 'ping')
local file = io.open(dir .. '/out/written', 'w')
check('write', file ~= nil and file:write('one\ntwo\n') ~= nil and file:close())
check('read back', io.open(dir .. '/out/written'):read('*a') == 'one\ntwo\n')
local lines = 0
for _ in io.lines(dir .. '/out/written') do lines = lines + 1 end
check('lines', lines == 2)
check('rename', os.rename(dir .. '/out/written', dir .. '/out/renamed'))
check('remove', os.remove(dir .. '/out/renamed'))
check('read allowed', io.open(dir .. '/readable'):read('*a') == 'allowed to be read')
check('require', require('confined_module') == 'from the Lua path')
check('require jit.v', pcall(require, 'jit.v'))
sendMessage(table.concat(seen, ', '))
)";

struct Layer {
    const char* name;
    // A plain function pointer, so the lambdas in the table may capture nothing.
    void (*change)(Confinement&);
    bool rootOnly; // nobody may make no cgroup on v1
};

// Unconfined is the baseline: a check that fails there too is not the fault of a layer. The names
// become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
const Layer layers[] = {
    {"Unconfined", [](Confinement&) {}, false},
    {"Session", [](Confinement& c) { c.newSession = true; }, false},
    {"NoCapabilities", [](Confinement& c) { c.noCapabilities = true; }, false},
    {"Cgroup", [](Confinement& c) { c.cgroup = true; }, true},
    {"Namespaces", [](Confinement& c) { c.namespaces = true; }, false},
    {"Network", [](Confinement& c) { c.noNetwork = true; }, false},
    {"Box", [](Confinement& c) { c.box = true; }, false},
    {"NoNewPrivileges", [](Confinement& c) { c.noNewPrivileges = true; }, false},
    {"Landlock", [](Confinement& c) { c.fileSystem = true; }, false},
    {"Filter", [](Confinement& c) { c.syscallFilter = true; }, false},
    {"Full",
        [](Confinement& c) {
            // Replaces the whole Confinement, so anything set before this call is lost; the test
            // therefore adds its paths afterwards.
            c = Confinement::full();
            // The user is looked up when the layer is applied, inside the inIdentity callback, and
            // not when the table is built. Root must get all the layers; others make do with what
            // can be had.
            c.bestEffort = ::geteuid() != 0;
        },
        false},
};

struct Case {
    // Points into the static table above, which outlives the tests.
    const Layer* layer;
    Identity identity;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.layer->name << " as " << identityName(c.identity);
}

// Pairs each layer with both identities, except that a rootOnly layer is skipped for nobody:
// eleven layers give 22 pairs less one for Cgroup, so 21 cases.
std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Layer& layer : layers) {
        for (const Identity identity : {Identity::Root, Identity::Nobody}) {
            if (identity == Identity::Root || !layer.rootOnly) {
                all.push_back({&layer, identity});
            }
        }
    }
    return all;
}

class ConfinedWorker : public ::testing::TestWithParam<Case> {
protected:
    // Runs once for the suite, so all cases of one identity share these files and must leave them
    // as they found them.
    static void SetUpTestSuite()
    {
        world_ = std::make_unique<HostileWorld>();
        for (const Identity identity : {Identity::Root, Identity::Nobody}) {
            const fs::path directory = identityDirectory(identity);
            fs::create_directories(directory / "lua");
            fs::create_directories(directory / "out");
            std::ofstream(directory / "lua/confined_module.lua") << "return 'from the Lua path'";
            std::ofstream(directory / "script.lua") << script;
            if (identity == Identity::Nobody) {
                // The script creates, renames and removes a file here, which takes write
                // permission on the directory itself. 65534 is the user and group number of
                // nobody; the script and the Lua module are only read and keep their owner.
                ASSERT_EQ(::chown((directory / "out").c_str(), 65534, 65534), 0);
            }
        }
    }
    static void TearDownTestSuite() { world_.reset(); }

    static std::unique_ptr<HostileWorld> world_;
};

std::unique_ptr<HostileWorld> ConfinedWorker::world_;

TEST_P(ConfinedWorker, DoesWhatTheWorkerIsDocumentedToDo)
{
    const Case& c = GetParam();
    const std::string directory = identityDirectory(c.identity);
    // The callback reports by writing text to out, and the expectation below compares what
    // inIdentity returns. Failures inside are therefore turned into text as well, so that they
    // appear in the comparison.
    const std::string said = inIdentity(c.identity, [&](const CaseProcess&, int out) {
        parent::WorkerOptions options;
        options.workerBinary = world_->worker();
        options.reaperBinary = world_->reaper();
        options.script = directory + "/script.lua";
        ProcessControls& controls = options.controls;
        // The layer comes first because Full assigns a fresh Confinement, which would wipe the
        // allowed paths set next.
        c.layer->change(controls.confinement);
        controls.confinement.allowRead = {directory + "/readable"};
        controls.confinement.allowWrite = {directory + "/out"};
        allowSanitizer(controls);
        // The Lua path, which the box and Landlock let it read, and where
        // its files are.
        std::vector<std::string> environment = controls.environment.value_or(std::vector<std::string>{});
        // Adds to a copy of whatever environment is already set, so those entries are kept. The
        // closing ';;' stands for Lua's default path, so modules outside this directory, such as
        // jit.v, can still be found.
        environment.push_back("LUA_PATH=" + directory + "/lua/?.lua;;");
        environment.push_back("WORKER_TEST_DIRECTORY=" + directory);
        controls.environment = environment;
        std::string result;
        try {
            // Construction is inside the try block too, so a worker that cannot be started shows
            // its error text in the failed comparison.
            parent::WorkerProcess worker(options);
            worker.send("ping");
            worker.closeInput();
            // 'no message' means that the output ended before the script reached its sendMessage;
            // the exit description after the slash then helps to tell why.
            result = worker.receive().value_or("no message") + " / " + parent::describe(waitForExit(worker));
        } catch (const std::exception& error) {
            result = error.what();
        }
        [[maybe_unused]] const ssize_t written = ::write(out, result.data(), result.size());
    });
    // Compares the full list, so a layer that breaks only sleeping shows as 'sleep failed' amid
    // the other names, and a missing or reordered check fails as well.
    EXPECT_EQ(said, std::string(everyCheck) + " / the script finished (status 0)");
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ConfinedWorker, ::testing::ValuesIn(cases()), [](const ::testing::TestParamInfo<Case>& tested) {
        return std::string(tested.param.layer->name) + "_" + identityName(tested.param.identity);
    });

} // namespace
} // namespace worker::testing
