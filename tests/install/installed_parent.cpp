// installed-parent SCRIPT
//
// Starts the default worker on an echo script, sends one message and checks
// the echo and the status, then asks the same of a caller and of a pool, so
// that every installed header a parent uses compiles and links from the
// package alone. Prints the worker's path; exits 0 when all went as it should.

#include <worker/caller.h>
#include <worker/parent.h>
#include <worker/pool.h>

#include <iostream>

int main(int argc, char* argv[])
{
    using namespace worker;
    if (argc != 2) {
        std::cerr << "usage: installed-parent SCRIPT\n";
        return 2;
    }
    try {
        parent::WorkerOptions options;
        options.script = argv[1];
        std::cout << options.workerBinary << '\n';
        parent::WorkerProcess worker(options);
        worker.send("through the installed worker");
        const std::optional<std::string> echo = worker.receive();
        worker.closeInput();
        const std::optional<parent::ExitResult> result = worker.wait();
        if (echo != "through the installed worker" || !result || result->status() != ExitStatus::Finished) {
            std::cerr << "installed-parent: wrong echo or end\n";
            return 1;
        }
        parent::Caller caller(options);
        const parent::CallResult called = caller.call("through the installed caller");
        parent::PoolOptions poolOptions;
        poolOptions.worker = options;
        parent::Pool pool(poolOptions);
        const parent::CallResult pooled = pool.submit("through the installed pool").get();
        if (called.reply != "through the installed caller" || pooled.reply != "through the installed pool") {
            std::cerr << "installed-parent: wrong reply from the caller or the pool: " << parent::describe(called)
                      << "; " << parent::describe(pooled) << '\n';
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "installed-parent: " << error.what() << '\n';
        return 1;
    }
}
