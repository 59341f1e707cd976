// worker._worker: the parent library's workers and pools for Python. The
// package worker (python/worker/) is what a program imports.

#include "errors.h"
#include "live_objects.h"
#include "pool_class.h"
#include "process_keywords.h"
#include "result_stream.h"
#include "results.h"
#include "worker_class.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_worker, module)
{
    using namespace worker::python;
    module.doc() = "The parent library's workers and pools; import them from the package worker.";
    loadErrorClasses();
    registerErrorTranslator();
    bindResults(module);
    bindRemote(module);
    bindWorker(module);
    bindResultStream(module);
    bindPool(module);
    watchLiveObjects();
}
