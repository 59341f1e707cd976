// minimal-echo <readFd> <writeFd> split|writev
//
// Answers each frame with itself, making no system call beyond those its
// pattern needs: the limit the worker is measured against. "split" reads the
// header, reads the body, writes the header, writes the body; "writev" sends
// header and body in one call. Ends at the end of its input.

#include "posix/io.h"

#include <worker/frame.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sys/uio.h>

using namespace worker;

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

// Its ends block and SIGPIPE ends it: one read or writev a step, as bare as
// the calls can be.
const parent::Deadline noDeadline(parent::forever);

// False at the end of input.
bool readExactly(int fd, void* into, std::size_t size)
{
    return parent::readFull(fd, into, size, noDeadline, "the input") == size;
}

void writeAll(int fd, iovec* parts, int count)
{
    parent::writeAll(fd, parts, count, noDeadline, "the output", parent::Sigpipe::Raised);
}

// Answers frames until the input ends.
void echo(int readFd, int writeFd, bool split)
{
    Buffer body;
    FrameHeader header{};
    while (readExactly(readFd, header.data(), frameHeaderSize)) {
        const std::uint32_t length = decodeHeader(header.data());
        body.reserve(length);
        if (!readExactly(readFd, body.data(), length)) {
            break;
        }
        iovec parts[] = {{header.data(), frameHeaderSize}, {body.data(), length}};
        if (split) {
            writeAll(writeFd, &parts[0], 1);
            if (length > 0) {
                writeAll(writeFd, &parts[1], 1);
            }
        } else {
            writeAll(writeFd, parts, 2);
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4 || (std::strcmp(argv[3], "split") != 0 && std::strcmp(argv[3], "writev") != 0)) {
        std::fputs("usage: minimal-echo <readFd> <writeFd> split|writev\n", stderr);
        return 2;
    }
    try {
        echo(std::atoi(argv[1]), std::atoi(argv[2]), std::strcmp(argv[3], "split") == 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "minimal-echo: %s\n", error.what());
        return 1;
    }
    return 0;
}
