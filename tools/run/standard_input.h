#pragma once

#include "chunk_size.h"
#include "stream_formats.h"

#include <string>
#include <unistd.h>

namespace worker::run {

// worker-run's standard input, read a chunk at a time into a stream format.
class StandardInput {
public:
    explicit StandardInput(int fd = STDIN_FILENO)
        : fd_(fd)
    {
    }

    int fd() const noexcept { return fd_; }

    // One read of what poll found waiting, into `format`; false once the
    // input has ended. Throws std::system_error "cannot read standard input".
    bool readInto(StreamFormat& format);

private:
    int fd_;
    std::string buffer_ = std::string(chunkSize, '\0');
};

} // namespace worker::run
