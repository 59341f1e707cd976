// Preloaded into the worker by the fault tests (LD_PRELOAD), never linked
// into it: wraps read, write and writev, counts the calls of each, and gives
// chosen calls a fault.
//
//   WORKER_FAULTS    rules separated by ';', each "CALL N FAULT" or
//                    "CALL N+ FAULT" (call N, or every call from N on):
//                      CALL   read, write or writev; N counts from 1
//                      FAULT  "short K": the system is asked for at most K
//                             bytes; "eintr", "eagain": fails with that
//                             errno at once, touching nothing
//                    e.g. "read 2 eintr; writev 1+ short 3"
//   WORKER_CALL_COUNTS  a file that gets "read R write W writev V" at exit

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum Call { Read, Write, Writev, callKinds };
const char* const callNames[callKinds] = {"read", "write", "writev"};

struct Rule {
    Call call;
    unsigned long first;
    bool onwards;
    int error;         // errno to fail with, or 0 for a short call
    std::size_t limit; // bytes a short call passes on
};

class Shim {
public:
    Shim()
    {
        if (const char* plan = std::getenv("WORKER_FAULTS")) {
            parse(plan);
        }
    }

    ~Shim()
    {
        if (const char* path = std::getenv("WORKER_CALL_COUNTS")) {
            if (std::FILE* file = std::fopen(path, "w")) {
                std::fprintf(file, "read %lu write %lu writev %lu", counts_[Read], counts_[Write], counts_[Writev]);
                std::fclose(file);
            }
        }
    }

    // Counts the call; the rule it falls under, if any.
    const Rule* count(Call call)
    {
        const unsigned long n = ++counts_[call];
        for (int i = 0; i < ruleCount_; ++i) {
            const Rule& rule = rules_[i];
            if (rule.call == call && (n == rule.first || (rule.onwards && n > rule.first))) {
                return &rule;
            }
        }
        return nullptr;
    }

private:
    // A plan the shim cannot follow would make a test pass for the wrong
    // reason, so it ends the process instead.
    [[noreturn]] static void reject(const char* plan)
    {
        std::fprintf(stderr, "fault shim: cannot follow WORKER_FAULTS=\"%s\"\n", plan);
        std::abort();
    }

    void parse(const char* plan)
    {
        for (const char* at = plan; *at;) {
            char call[8], fault[8];
            unsigned long first = 0;
            int used = 0;
            if (ruleCount_ == maxRules || std::sscanf(at, " %7s %lu%n", call, &first, &used) != 2 || first == 0) {
                reject(plan);
            }
            at += used;
            Rule rule{callKinds, first, *at == '+', 0, 0};
            at += rule.onwards ? 1 : 0;
            if (std::sscanf(at, " %7[a-z]%n", fault, &used) != 1) {
                reject(plan);
            }
            at += used;
            for (int kind = 0; kind < callKinds; ++kind) {
                if (std::strcmp(call, callNames[kind]) == 0) {
                    rule.call = static_cast<Call>(kind);
                }
            }
            if (std::strcmp(fault, "eintr") == 0) {
                rule.error = EINTR;
            } else if (std::strcmp(fault, "eagain") == 0) {
                rule.error = EAGAIN;
            } else if (std::strcmp(fault, "short") != 0 || std::sscanf(at, " %zu%n", &rule.limit, &used) != 1
                || rule.limit == 0) {
                reject(plan);
            } else {
                at += used;
            }
            if (rule.call == callKinds) {
                reject(plan);
            }
            rules_[ruleCount_++] = rule;
            while (*at == ' ' || *at == ';') {
                ++at;
            }
        }
    }

    static constexpr int maxRules = 16;
    Rule rules_[maxRules];
    int ruleCount_ = 0;
    unsigned long counts_[callKinds] = {};
};

Shim shim;

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t read(int fd, void* into, size_t size)
{
    static const auto system = next<ssize_t (*)(int, void*, size_t)>("read");
    if (const Rule* rule = shim.count(Read)) {
        if (rule->error) {
            errno = rule->error;
            return -1;
        }
        size = std::min(size, rule->limit);
    }
    return system(fd, into, size);
}

extern "C" ssize_t write(int fd, const void* from, size_t size)
{
    static const auto system = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (const Rule* rule = shim.count(Write)) {
        if (rule->error) {
            errno = rule->error;
            return -1;
        }
        size = std::min(size, rule->limit);
    }
    return system(fd, from, size);
}

extern "C" ssize_t writev(int fd, const iovec* parts, int count)
{
    static const auto system = next<ssize_t (*)(int, const iovec*, int)>("writev");
    const Rule* rule = shim.count(Writev);
    if (!rule) {
        return system(fd, parts, count);
    }
    if (rule->error) {
        errno = rule->error;
        return -1;
    }
    // The same parts, cut off after `limit` bytes.
    iovec cut[IOV_MAX];
    int kept = 0;
    for (std::size_t left = rule->limit; kept < count && kept < IOV_MAX && left > 0; ++kept) {
        cut[kept] = parts[kept];
        cut[kept].iov_len = std::min(cut[kept].iov_len, left);
        left -= cut[kept].iov_len;
    }
    return system(fd, cut, kept);
}
