#pragma once

#include "pipe_io.h"
#include "receive_buffer.h"

#include <worker/frame.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace worker {

// Reassembles inbound frames however the pipe delivers them. A frame that
// has only partly arrived stays here between calls, so no byte is lost; a
// frame wholly in the pipe costs two reads, and nothing past its end is read.
class FrameReader {
public:
    // Reads towards the next frame and returns its body once it is whole;
    // the view lasts until the next call. Returns nothing when the rest has
    // not arrived yet (a non-blocking descriptor) or at end of file, which
    // drops a frame cut short. A failed read throws its strerror text and
    // keeps the partial frame. A frame too large for the script, or one that
    // memory cannot hold, is read and discarded, and then its error thrown.
    std::optional<std::string_view> read(int fd);

private:
    enum class Stage { Header, Body, Discard };

    // The count of bytes a read brought, or nothing when the caller must
    // return without a frame; throws for a failed read.
    std::optional<std::size_t> arrived(const ReadResult& got);
    // Each reads on towards the end of its stage; false when the call must
    // return nil for now.
    bool readHeader(int fd);
    bool readBody(int fd);
    bool discard(int fd);
    void startBody();
    void makeRoom();
    void startDiscard(std::string error);
    void reset() noexcept;

    Stage stage_ = Stage::Header;
    unsigned char header_[frameHeaderSize] = {};
    std::size_t headerGot_ = 0;
    std::uint32_t length_ = 0;
    std::size_t bodyGot_ = 0;
    std::size_t discardLeft_ = 0;
    std::string discardError_;
    ReceiveBuffer buffer_;
};

} // namespace worker
