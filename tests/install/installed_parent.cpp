// installed-parent SCRIPT
//
// Starts the default worker on an echo script, sends one message and checks
// the echo and the status. Prints the worker's path; exits 0 when all went
// as it should.

#include <worker/parent.h>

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
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "installed-parent: " << error.what() << '\n';
        return 1;
    }
}
