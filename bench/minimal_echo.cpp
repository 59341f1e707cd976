// minimal-echo <readFd> <writeFd> split|writev
//
// Answers each frame with itself, making no system call beyond those its
// pattern needs: the limit the worker is measured against. "split" reads the
// header, reads the body, writes the header, writes the body; "writev" sends
// header and body in one call. Ends at the end of its input.

#include "skip_written.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/uio.h>
#include <unistd.h>

using worker::bench::skipWritten;

namespace {

constexpr std::size_t pageSize = 4096;

struct Free {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
};

// Page-aligned, like the worker's: the kernel copies pipe pages into such a
// buffer fastest.
class Buffer {
public:
    char* data() const noexcept { return data_.get(); }

    void reserve(std::size_t size)
    {
        if (size <= capacity_) {
            return;
        }
        capacity_ = (size + pageSize - 1) / pageSize * pageSize;
        data_.reset(static_cast<char*>(std::aligned_alloc(pageSize, capacity_)));
        if (!data_) {
            std::perror("minimal-echo: aligned_alloc");
            std::exit(1);
        }
    }

private:
    std::unique_ptr<char, Free> data_;
    std::size_t capacity_ = 0;
};

[[noreturn]] void fail(const char* call)
{
    std::perror(call);
    std::exit(1);
}

// False at the end of input.
bool readExactly(int fd, char* into, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, into, size);
        if (n > 0) {
            into += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR) {
            fail("minimal-echo: read");
        }
    }
    return true;
}

void writeAll(int fd, iovec* parts, int count)
{
    while (count > 0) {
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("minimal-echo: writev");
        }
        skipWritten(parts, count, static_cast<std::size_t>(n));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4 || (std::strcmp(argv[3], "split") != 0 && std::strcmp(argv[3], "writev") != 0)) {
        std::fputs("usage: minimal-echo <readFd> <writeFd> split|writev\n", stderr);
        return 2;
    }
    const int readFd = std::atoi(argv[1]);
    const int writeFd = std::atoi(argv[2]);
    const bool split = std::strcmp(argv[3], "split") == 0;

    Buffer body;
    std::uint32_t length = 0;
    while (readExactly(readFd, reinterpret_cast<char*>(&length), sizeof length)) {
        body.reserve(length);
        if (!readExactly(readFd, body.data(), length)) {
            break;
        }
        iovec parts[] = {{&length, sizeof length}, {body.data(), length}};
        if (split) {
            writeAll(writeFd, &parts[0], 1);
            if (length > 0) {
                writeAll(writeFd, &parts[1], 1);
            }
        } else {
            writeAll(writeFd, parts, 2);
        }
    }
    return 0;
}
